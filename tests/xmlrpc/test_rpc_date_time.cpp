// ISO 8601 date-times: the fixed fields written, read back and refused.
#include "core/Exceptions.h"
#include "xmlrpc/RpcDateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// 13:05:09 as a fraction of a day.
constexpr double t130509 = (13 * 3600 + 5 * 60 + 9) / 86400.0;

// Runs f and returns the message of the ConversionError it throws; any other exception propagates
// out of the test body and fails it.
template <typename F> std::string convertMessage(F&& f) {
    try {
        f();
    } catch (const Core::ConversionError& e) {
        return e.message();
    }
    return "(no ConversionError)";
}

// The whole part counts days from day 0, 18991230, and the fraction of a day gives the time; a
// negative day such as -1.25 gives 18991229 with its .25 read as 06:00.
TEST(Iso8601, WritesFixedFieldsWithColons) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {45322 + t130509, "20240131T13:05:09"},
        {45356 + (7 * 3600 + 8 * 60 + 9) / 86400.0, "20240305T07:08:09"},
        {0, "18991230T00:00:00"},
        {1.5, "18991231T12:00:00"},
        {-1.25, "18991229T06:00:00"},                             // negative day, fraction is the time
        {45322 + (t130509 + 0.999 / 86400), "20240131T13:05:09"}, // milliseconds dropped
        {45322 + 86399.9999999 / 86400, "20240201T00:00:00"},     // rounds to the millisecond first
        {-693593, "00010101T00:00:00"},
        {2958465 + 0.99998, "99991231T23:59:58"},
    };
    // c.value is streamed with a failure so that the failing case can be seen.
    for (const auto& c : cases)
        EXPECT_EQ(XmlRpc::dateTimeToIso8601(c.value), c.text) << c.value;
}

// NaN and the infinities are checked only for length; the huge finite values clamp to the first
// and last second of the range.
TEST(Iso8601, OutOfRangeValuesStillGiveSeventeenCharacters) {
    for (double v : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(XmlRpc::dateTimeToIso8601(v).size(), 17u) << v;
    EXPECT_EQ(XmlRpc::dateTimeToIso8601(1e300), "99991231T23:59:59");
    EXPECT_EQ(XmlRpc::dateTimeToIso8601(-1e300), "00010101T00:00:00");
}

// Only positions 0 to 16 are read: trailing zones, fractions and offsets are ignored and the
// separators are not checked; for example, "2024 1 1T 1: 2: 3" gives 45292 + 3723/86400, since
// 3723 = 3600 + 120 + 3.
TEST(Iso8601, ReadsFixedPositionsOnly) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"20240131T13:05:09", 45322 + t130509},
        {"20240131T13:05:09Z", 45322 + t130509},
        {"20240131T13:05:09.123+01:00", 45322 + t130509},
        {"20240131 13 05 09", 45322 + t130509},
        {"18991229T06:00:00", -0.75}, // day -1 plus a quarter day
        {"20000229T23:59:59", 36585 + 86399 / 86400.0},
        {"00010101T00:00:00", -693593},
        {"99991231T00:00:00", 2958465},
        {"2024 1 1T 1: 2: 3", 45292 + 3723 / 86400.0}, // leading spaces inside fields are allowed
    };
    for (const auto& c : cases)
        EXPECT_NEAR(XmlRpc::iso8601ToDateTime(c.text), c.value, 1e-9) << c.text;
}

// Writing drops the milliseconds, so a round trip agrees with the input only to within one second.
TEST(Iso8601, WrittenTextsReadBackToTheSecond) {
    for (double v : {0.0, 45322 + t130509, 12345.678901, 2958465.5, 1.0 / 86400})
        EXPECT_NEAR(XmlRpc::iso8601ToDateTime(XmlRpc::dateTimeToIso8601(v)), v, 1.0 / 86400) << v;
}

// In "2024-01-31T13:05:09" the day field at positions 6 and 7 is "1-", and the day is read before
// the month, so the message names it rather than the month's "-0".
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
        EXPECT_EQ(convertMessage([&] { XmlRpc::iso8601ToDateTime(c.text); }), c.message) << c.text;
}

TEST(Iso8601, ShortTextIsNotReadPastItsEnd) {
    // A view into a longer buffer: the digits after the view must not complete the text.
    const std::string buffer = "20240131T13:05:09";
    // The view holds 16 characters, one fewer than the 17 required, so the digit that follows it
    // in the buffer must not be used.
    EXPECT_THROW(XmlRpc::iso8601ToDateTime(std::string_view(buffer).substr(0, 16)), Core::ConversionError);
}

} // namespace
