// Number and boolean texts of values, read and written whatever the locale.
#include "core/Exceptions.h"
#include "xmlrpc/RpcNumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Returns the message of the ConversionError thrown by f, or a fixed text when none is thrown, so
// a missing throw shows up as an unequal string.
template <typename F> std::string convertMessage(F&& f) {
    try {
        f();
    } catch (const Core::ConversionError& e) {
        return e.message();
    }
    return "(no ConversionError)";
}

// Leading spaces and one sign are allowed, but trailing spaces, points, exponents, hex and values
// outside the 32-bit range are refused.
TEST(ValueText, IntegersAcceptLeadingSpacesAndSignsWithin32Bits) {
    struct Case {
        const char* text;
        int value;
    } ok[] = {{"0", 0},
              {"42", 42},
              {"  -17", -17},
              {"+5", 5},
              {"2147483647", 2147483647},
              {"-2147483648", -2147483647 - 1},
              {"007", 7}};
    for (const auto& c : ok)
        EXPECT_EQ(XmlRpc::textToRpcInteger(c.text), c.value) << c.text;
    for (const char* bad : {"", " ", "-", "12 ", "1.0", "abc", "0x10", "2147483648", "-2147483649",
                            "99999999999999999999", "1e3"})
        EXPECT_EQ(convertMessage([&] { XmlRpc::textToRpcInteger(bad); }),
                  std::string("'") + bad + "' is not a valid integer value");
}

TEST(ValueText, TextInMessagesIsCutAndShownPrintable) {
    // A server's text: a control byte must not reach a terminal, a megabyte not the error box.
    EXPECT_EQ(convertMessage([] { XmlRpc::textToRpcInteger("\t1\x1b[2J"); }),
              "'\\x091\\x1b[2J' is not a valid integer value");
    const std::string huge(1 << 20, '7');
    // Only the first 200 shown characters of the text are kept, followed by an ellipsis.
    EXPECT_EQ(convertMessage([&] { XmlRpc::textToRpcDouble(huge + "x"); }),
              "'" + std::string(200, '7') + "\u2026' is not a valid floating point value");
    // The cut counts the characters shown: 50 bytes shown as \xNN fill the 200.
    std::string shown;
    for (int i = 0; i < 50; ++i)
        shown += "\\x01";
    // Each 0x01 byte is shown as the four characters \x01, so 50 bytes fill the 200.
    EXPECT_EQ(convertMessage([] { XmlRpc::textToRpcBoolean(std::string(300, '\x01')); }),
              "'" + shown + "\u2026' is not a valid boolean value");
}

// Only the point is accepted as the decimal separator, whatever the locale, and surrounding spaces
// are allowed, as " 1e3 " shows; inf, nan and the overflowing 1e999 are refused.
TEST(ValueText, DoublesUseThePointAndAcceptExponents) {
    struct Case {
        const char* text;
        double value;
    } ok[] = {{"2.5", 2.5},      {"-0.125", -0.125}, {"+3", 3}, {" 1e3 ", 1000},
              {"1.5E-2", 0.015}, {".5", 0.5},        {"7.", 7}};
    for (const auto& c : ok)
        EXPECT_DOUBLE_EQ(XmlRpc::textToRpcDouble(c.text), c.value) << c.text;
    for (const char* bad : {"", "2,5", "abc", "1e", "inf", "nan", "1.2.3", "--1", "1e999", "."})
        EXPECT_EQ(convertMessage([&] { XmlRpc::textToRpcDouble(bad); }),
                  std::string("'") + bad + "' is not a valid floating point value");
}

// A number is true when it is not zero, and the words true and false match in any case but allow
// no spaces or extra letters.
TEST(ValueText, BooleansAreNumbersOrTrueFalseInAnyCase) {
    struct Case {
        const char* text;
        bool value;
    } ok[] = {{"1", true},    {"0", false},   {"-2.5", true},   {"0.0", false},
              {"true", true}, {"TRUE", true}, {"False", false}, {"fAlSe", false}};
    for (const auto& c : ok)
        EXPECT_EQ(XmlRpc::textToRpcBoolean(c.text), c.value) << c.text;
    for (const char* bad : {"", "yes", " true", "truex", "t"})
        EXPECT_EQ(convertMessage([&] { XmlRpc::textToRpcBoolean(bad); }),
                  std::string("'") + bad + "' is not a valid boolean value");
}

// Doubles are rounded to 15 significant digits and then written without an exponent:
// 123456789012345678 becomes 123456789012346000, 0.1 + 0.2 becomes 0.3, 9.999999999999999 becomes
// 10 and -0.0 becomes 0.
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
        EXPECT_EQ(XmlRpc::rpcDoubleToText(c.value), c.text) << c.text;
}

} // namespace
