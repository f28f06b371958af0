// Which texts count as a study UID, and the error line for those that do not.
#include "rules/StudyUid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One case: the text and whether isStudyUid must accept it.
struct UidCase {
    const char* name;
    std::string text;
    bool isUid;
};

void PrintTo(const UidCase& c, std::ostream* os) {
    *os << c.name;
}

class StudyUidRule : public testing::TestWithParam<UidCase> {};

TEST_P(StudyUidRule, AcceptsDigitGroupsSeparatedBySingleDots) {
    // The text is printed in quotes so that blanks and an empty text are visible in a failure.
    EXPECT_EQ(Rules::isStudyUid(GetParam().text), GetParam().isUid) << '"' << GetParam().text << '"';
}

// k64 is exactly 64 characters; the static_assert sees 65 because the literal's size counts its
// terminating null. Accepting it while refusing it with one more digit fixes the length limit at
// 64.
const std::string k64 = "1.2.840.10008.5.1.4.1.1.2.1234567890.1234567890.1234567890.12345";
static_assert(sizeof "1.2.840.10008.5.1.4.1.1.2.1234567890.1234567890.1234567890.12345" == 65);

// Only ASCII digits in non-empty groups joined by single dots are accepted, and a group may start
// with zero. Blanks, signs, wildcards, other punctuation, NUL bytes and non-ASCII digits are all
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, StudyUidRule,
    testing::Values(
        UidCase{"OneDigit", "1", true}, UidCase{"Zero", "0", true}, UidCase{"TwoGroups", "1.2", true},
        UidCase{"Typical", "1.2.840.113619.2.55.3.604688119", true},
        UidCase{"LeadingZeroInGroup", "1.02.3", true}, UidCase{"SixtyFour", k64, true},
        UidCase{"SixtyFive", k64 + "6", false}, UidCase{"Empty", "", false}, UidCase{"Star", "*", false},
        UidCase{"Question", "?", false}, UidCase{"StarInside", "1.2.*", false},
        UidCase{"Backslash", "1.2\\3.4", false}, UidCase{"Blank", "1.2 3", false},
        UidCase{"LeadingBlank", " 1.2", false}, UidCase{"TrailingBlank", "1.2 ", false},
        UidCase{"Letters", "1.2.abc", false}, UidCase{"HexDigits", "1.2.3f", false},
        UidCase{"LeadingDot", ".1.2", false}, UidCase{"TrailingDot", "1.2.", false},
        UidCase{"DoubledDot", "1..2", false}, UidCase{"DotOnly", ".", false}, UidCase{"Sign", "-1.2", false},
        UidCase{"Comma", "1,2", false}, UidCase{"Apostrophe", "1.2')", false},
        UidCase{"LineBreak", "1.2\n", false}, UidCase{"NulInside", std::string("1.2\0.3", 6), false},
        UidCase{"ArabicIndicDigit", "1.\xd9\xa1", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NotStudyUidMessage, ShowsTheUidPrintableAndCutAt80Bytes) {
    // The line is "Not a study UID: " followed by at most 80 bytes of the UID, with a backslash
    // doubled and each byte outside printable ASCII shown as \x and two lowercase hex digits. In
    // the last case, 79 ones and two 0xff bytes are cut to 80 bytes, leaving a single \xff.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Not a study UID: "},
        {"*", "Not a study UID: *"},
        {"1.2 3", "Not a study UID: 1.2 3"},
        // A backslash is doubled, so an escape in the line always stands for one byte.
        {"1.2\\3.4", "Not a study UID: 1.2\\\\3.4"},
        {"1.2\\x41", "Not a study UID: 1.2\\\\x41"},
        {std::string("a\nb\r\x01\x1b[2J\x7f\xe9\0z", 13),
         "Not a study UID: a\\x0ab\\x0d\\x01\\x1b[2J\\x7f\\xe9\\x00z"},
        {std::string(100, '7'), "Not a study UID: " + std::string(80, '7')},
        // The cut is made on the UID's bytes, before they are shown: no escape is split.
        {std::string(79, '1') + "\xff\xff", "Not a study UID: " + std::string(79, '1') + "\\xff"},
    };
    for (const auto& [uid, line] : cases)
        EXPECT_EQ(Rules::notStudyUidMessage(uid), line);
}

} // namespace
