// Text helpers: escaping, ISO 8601 date-times, value conversions, streams and the null fix-up.
#include "xmlrpc/XmlRpcCommon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

// 13:05:09 as a fraction of a day.
constexpr double T130509 = (13 * 3600 + 5 * 60 + 9) / 86400.0;

// Returns the ConversionError message thrown by f, or a marker text when f returns normally, so a
// message check also fails when nothing is thrown; other exception types are not caught here.
template <typename F> std::string ConvertMessage(F&& f) {
    try {
        f();
    } catch (const ConversionError& e) {
        return e.Message();
    }
    return "(no ConversionError)";
}

// Each case is checked both ways, so these inputs round-trip; the apostrophe is not escaped, an
// existing "&amp;" is escaped again, and control and high bytes pass through.
TEST(Escaping, EscapesMarkupOnceAndUnescapesBack) {
    struct Case {
        std::string plain, escaped;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
        {"&amp;", "&amp;amp;"},
        {"\x01\xe9\xff<", "\x01\xe9\xff&lt;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeXml(c.plain), c.escaped) << c.plain;
        EXPECT_EQ(UnescapeXml(c.escaped), c.plain) << c.escaped;
    }
}

// Each of &amp;, &lt;, &gt; and &quot; is decoded once, so "&amp;amp;" gives "&amp;"; &apos;,
// numeric and other references, an unterminated "&lt" and a lone "&" are copied as they are.
TEST(Escaping, UnescapeRemovesExactlyOneLevel) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"&amp;amp;", "&amp;"},
        {"&amp;lt;", "&lt;"},
        {"&apos;&#60;&#x3C;&nbsp;", "&apos;&#60;&#x3C;&nbsp;"},
        {"&lt&gt;&", "&lt>&"},
        {"&quot;&quot;&&amp;", "\"\"&&"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnescapeXml(c.in), c.out) << c.in;
}

// Day 0 is 1899-12-30 and the fraction is the time of day: 1.5 is day 1, 1899-12-31, plus 0.5 ×
// 86400 = 43200 seconds, giving 12:00:00.
TEST(Iso8601, WritesFixedFieldsWithColons) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {45322 + T130509, "20240131T13:05:09"},
        {45356 + (7 * 3600 + 8 * 60 + 9) / 86400.0, "20240305T07:08:09"},
        {0, "18991230T00:00:00"},
        {1.5, "18991231T12:00:00"},
        {-1.25, "18991229T06:00:00"},               // negative day, fraction is the time
        {45322 + (T130509 + 0.999 / 86400), "20240131T13:05:09"}, // milliseconds dropped
        {45322 + 86399.9999999 / 86400, "20240201T00:00:00"},     // rounds to the millisecond first
        {-693593, "00010101T00:00:00"},
        {2958465 + 0.99998, "99991231T23:59:58"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DateTimeToIso8601(c.value), c.text) << c.value;
}

// Out-of-range values are clamped: 1e300 gives the last second of 9999-12-31 and -1e300 gives
// midnight of 0001-01-01; for NaN and the infinities only the length is pinned down.
TEST(Iso8601, OutOfRangeValuesStillGiveSeventeenCharacters) {
    for (double v : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(DateTimeToIso8601(v).size(), 17u) << v;
    EXPECT_EQ(DateTimeToIso8601(1e300), "99991231T23:59:59");
    EXPECT_EQ(DateTimeToIso8601(-1e300), "00010101T00:00:00");
}

// Fields come from fixed positions (year 0–3, month 4–5, day 6–7, hour 9–10, minute 12–13, second
// 15–16), so separators and anything past 17 characters are not checked. The time is added to the
// signed day: "18991229T06:00:00" is -1 + 0.25 = -0.75.
TEST(Iso8601, ReadsFixedPositionsOnly) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"20240131T13:05:09", 45322 + T130509},
        {"20240131T13:05:09Z", 45322 + T130509},
        {"20240131T13:05:09.123+01:00", 45322 + T130509},
        {"20240131 13 05 09", 45322 + T130509},
        {"18991229T06:00:00", -0.75}, // day -1 plus a quarter day
        {"20000229T23:59:59", 36585 + 86399 / 86400.0},
        {"00010101T00:00:00", -693593},
        {"99991231T00:00:00", 2958465},
        {"2024 1 1T 1: 2: 3", 45292 + 3723 / 86400.0}, // leading spaces inside fields are allowed
    };
    for (const auto& c : cases)
        EXPECT_NEAR(Iso8601ToDateTime(c.text), c.value, 1e-9) << c.text;
}

// Milliseconds are dropped on writing, so the round trip is only checked to within one second.
TEST(Iso8601, WrittenTextsReadBackToTheSecond) {
    for (double v : {0.0, 45322 + T130509, 12345.678901, 2958465.5, 1.0 / 86400})
        EXPECT_NEAR(Iso8601ToDateTime(DateTimeToIso8601(v)), v, 1.0 / 86400) << v;
}

// Field texts fail with the integer conversion message; the date is converted and range-checked
// before any time field, so "20240230Taa:05:bb" reports the date, and a text under 17 characters
// fails with the whole text quoted.
TEST(Iso8601, RejectsBadTextsWithTheConversionMessages) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {"2024-01-31T13:05:09", "'1-' is not a valid integer value"},
        {"2024AB31T13:05:09", "'AB' is not a valid integer value"},
        {"20240230T13:05:09", "Invalid argument to date encode"},
        {"19000229T00:00:00", "Invalid argument to date encode"},
        {"00000101T00:00:00", "Invalid argument to date encode"},
        {"20241301T00:00:00", "Invalid argument to date encode"},
        {"20240131T24:00:00", "Invalid argument to time encode"},
        {"20240131T23:60:00", "Invalid argument to time encode"},
        {"20240131T-1:00:00", "Invalid argument to time encode"},
        // the day is converted before the month, and the second before the hour
        {"2024XXYYT13:05:09", "'YY' is not a valid integer value"},
        {"20240230Taa:05:bb", "Invalid argument to date encode"},
        {"20240131Taa:05:bb", "'bb' is not a valid integer value"},
        {"", "'' is not a valid date and time"},
        {"20240131T13:05:0", "'20240131T13:05:0' is not a valid date and time"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConvertMessage([&] { Iso8601ToDateTime(c.text); }), c.message) << c.text;
}

// The view's size is what counts: 16 characters are too short even though the buffer behind the
// view holds the seventeenth.
TEST(Iso8601, ShortTextIsNotReadPastItsEnd) {
    // A view into a longer buffer: the digits after the view must not complete the text.
    const std::string buffer = "20240131T13:05:09";
    EXPECT_THROW(Iso8601ToDateTime(std::string_view(buffer).substr(0, 16)), ConversionError);
}

// Leading spaces and one sign are accepted, but not a tab, trailing space, point, exponent or hex
// prefix; values outside 32 bits get the malformed-text message. The minimum is written as
// -2147483647 - 1 because 2147483648 does not fit in int.
TEST(ValueText, IntegersAcceptLeadingSpacesAndSignsWithin32Bits) {
    struct Case {
        const char* text;
        int value;
    } ok[] = {{"0", 0}, {"42", 42}, {"  -17", -17}, {"+5", 5}, {"2147483647", 2147483647},
              {"-2147483648", -2147483647 - 1}, {"007", 7}};
    for (const auto& c : ok)
        EXPECT_EQ(TextToRpcInteger(c.text), c.value) << c.text;
    for (const char* bad : {"", " ", "-", "12 ", "1.0", "abc", "0x10", "2147483648", "-2147483649",
                            "99999999999999999999", "1e3", "\t1"})
        EXPECT_EQ(ConvertMessage([&] { TextToRpcInteger(bad); }),
                  std::string("'") + bad + "' is not a valid integer value");
}

// Spaces around the number, a sign, a missing integer or fraction part and an exponent are
// accepted; a comma, "inf", "nan", a lone point, an incomplete exponent and overflow such as 1e999
// are not.
TEST(ValueText, DoublesUseThePointAndAcceptExponents) {
    struct Case {
        const char* text;
        double value;
    } ok[] = {{"2.5", 2.5}, {"-0.125", -0.125}, {"+3", 3}, {" 1e3 ", 1000}, {"1.5E-2", 0.015},
              {".5", 0.5}, {"7.", 7}};
    for (const auto& c : ok)
        EXPECT_DOUBLE_EQ(TextToRpcDouble(c.text), c.value) << c.text;
    for (const char* bad : {"", "2,5", "abc", "1e", "inf", "nan", "1.2.3", "--1", "1e999", "."})
        EXPECT_EQ(ConvertMessage([&] { TextToRpcDouble(bad); }),
                  std::string("'") + bad + "' is not a valid floating point value");
}

// Numeric text is true when non-zero, so "-2.5" is true; otherwise only true and false in any
// letter case match, with no spaces around them.
TEST(ValueText, BooleansAreNumbersOrTrueFalseInAnyCase) {
    struct Case {
        const char* text;
        bool value;
    } ok[] = {{"1", true}, {"0", false}, {"-2.5", true}, {"0.0", false}, {"true", true},
              {"TRUE", true}, {"False", false}, {"fAlSe", false}};
    for (const auto& c : ok)
        EXPECT_EQ(TextToRpcBoolean(c.text), c.value) << c.text;
    for (const char* bad : {"", "yes", " true", "truex", "t"})
        EXPECT_EQ(ConvertMessage([&] { TextToRpcBoolean(bad); }),
                  std::string("'") + bad + "' is not a valid boolean value");
}

// Values are rounded to fifteen significant digits in fixed notation with trailing zeros dropped:
// 123456789012345678 becomes 123456789012346 padded with three zeros, 9.999999999999999 rounds to
// "10", and negative zero loses its sign.
TEST(ValueText, DoublesAreWrittenWithFifteenDigitsAndNoExponent) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},
        {2, "2"},
        {0, "0"},
        {-0.0, "0"},
        {-2.25, "-2.25"},
        {0.001, "0.001"},
        {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.333333333333333"},
        {123456789012345678.0, "123456789012346000"},
        {1e20, "100000000000000000000"},
        {-1.5e-7, "-0.00000015"},
        {9999999999999.99, "9999999999999.99"},
        {9.999999999999999, "10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RpcDoubleToText(c.value), c.text) << c.text;
}

// Extraction left the stream at its end with eof set, yet all 5 bytes, the zero byte included,
// come back, and the read position is left at 5.
TEST(Streams, StreamToStringReadsFromTheStartAndLeavesThePositionAtTheEnd) {
    std::stringstream s(std::string("ab\0cd", 5));
    std::string sink;
    s >> sink; // position at the end, eof set
    EXPECT_EQ(StreamToString(s), std::string("ab\0cd", 5));
    EXPECT_EQ(s.tellg(), 5);
}

// The text overwrites rather than inserts: "34" at offsets 3–4 becomes "ab", and the put position
// moves on by the 2 bytes written.
TEST(Streams, StringToStreamWritesAtTheCurrentPosition) {
    std::stringstream s("0123456789");
    s.seekp(3);
    StringToStream("ab", s);
    EXPECT_EQ(s.str(), "012ab56789");
    EXPECT_EQ(s.tellp(), 5);
}

// A write to a stream with badbit set and a read from an ifstream that was never opened both raise
// StreamError.
TEST(Streams, FailuresRaiseStreamErrors) {
    std::stringstream bad;
    bad.setstate(std::ios::badbit);
    EXPECT_THROW(StringToStream("x", bad), StreamError);
    std::ifstream closed;
    EXPECT_THROW(StreamToString(closed), StreamError);
}

// Tags match in any letter case and are written back in lower case; empty content, one space, or a
// lone closing nil or null tag becomes [NULL]. Two spaces, a newline, whitespace or attributes
// inside the tag, a self-closing tag and an unclosed end tag do not match.
TEST(FixNulls, MarksEmptyElementsInAnyCase) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"<string></string>", "<string>[NULL]</string>"},
        {"<STRING></Nil></String>", "<string>[NULL]</string>"},
        {"<string></null></string>", "<string>[NULL]</string>"},
        {"<string> </string>", "<string>[NULL]</string>"},
        {"<VALUE></VALUE>", "<value>[NULL]</value>"},
        {"<value></nil></value>x<value></NULL></value>", "<value>[NULL]</value>x<value>[NULL]</value>"},
        {"<value> </value>", "<value>[NULL]</value>"},
        // passes 1 and 5 together: an empty string inside a value keeps its value element
        {"<value><string></string></value>", "<value><string>[NULL]</string></value>"},
        // literal patterns only
        {"<value>  </value>", "<value>  </value>"},
        {"<value/>", "<value/>"},
        {"<value\t></value>", "<value\t></value>"},
        {"<value>\n</value>", "<value>\n</value>"},
        {"<string a='1'></string>", "<string a='1'></string>"},
        {"<<value></value", "<<value></value"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FixNullValues(c.in), c.out) << c.in;
}

// A zero byte and 0xFF pass through; the length grows from 20 to 26 by the six bytes of "[NULL]".
TEST(FixNulls, LeavesOtherBytesAlone) {
    const std::string text = std::string("<a>\0\xff<value></value>", 20);
    EXPECT_EQ(FixNullValues(text), std::string("<a>\0\xff<value>[NULL]</value>", 26));
}

} // namespace
