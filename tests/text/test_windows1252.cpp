/*
 * Checks Text::utf8FromSettingsText, which returns stored settings bytes as UTF-8. Text that is
 * already valid UTF-8 comes back unchanged; otherwise every byte is taken as a Windows-1252
 * character and encoded again. Each case also passes the result to Text::isValidUtf8, so every
 * output must be valid UTF-8 whatever the input.
 */
#include "text/Windows1252.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// stored is the byte string as kept in the settings; sent is the UTF-8 expected back.
struct TextCase {
    const char* name;
    std::string stored;
    std::string sent;
};

class SettingsTextAsUtf8 : public ::testing::TestWithParam<TextCase> {};

TEST_P(SettingsTextAsUtf8, ValidUtf8StaysAndWindows1252BecomesTheSameCharacters) {
    const TextCase& c = GetParam();
    EXPECT_EQ(Text::utf8FromSettingsText(c.stored), c.sent);
    EXPECT_TRUE(Text::isValidUtf8(Text::utf8FromSettingsText(c.stored)));
}

// In CutSequence the unfinished three-byte sequence makes the text invalid, so "ab" stays as it is
// while 0xe2 and 0x82 each become a character of their own, the second one taking three bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsTextAsUtf8,
    ::testing::Values(TextCase{"Ascii", "PACS_NODE", "PACS_NODE"},
                      TextCase{"Utf8Kept",
                               "RADIOLOG\xc3\x8d"
                               "A \xe2\x82\xac \xf0\x9f\x98\x80",
                               "RADIOLOG\xc3\x8d"
                               "A \xe2\x82\xac \xf0\x9f\x98\x80"},
                      TextCase{"Latin1Letters",
                               "RADIOLOG\xcd"
                               "A \xd1",
                               "RADIOLOG\xc3\x8d"
                               "A \xc3\x91"},
                      TextCase{"Windows1252Only", "\x80 \x9f \x81", "\xe2\x82\xac \xc5\xb8 \xc2\x81"},
                      // One bad byte makes the whole text the old code page's, also its valid-looking pairs.
                      TextCase{"MixedIsAllWindows1252", "\xc3\xa9 \xe9", "\xc3\x83\xc2\xa9 \xc3\xa9"},
                      TextCase{"OverlongSlash", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
                      TextCase{"Surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xe2\x82\xac"},
                      TextCase{"CutSequence", "ab\xe2\x82", "ab\xc3\xa2\xe2\x80\x9a"},
                      TextCase{"PastU10FFFF", "\xf4\x90\x80\x80",
                               "\xc3\xb4\xc2\x90\xe2\x82\xac\xe2\x82\xac"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
