// The escaping of text placed inside a JavaScript string literal of the browser answer: every
// case in one table, and every single byte besides.
#include "rules/JsString.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

bool isPrintableAscii(const std::string& text) {
    for (const char c : text)
        if (c < 0x20 || c >= 0x7f)
            return false;
    return true;
}

TEST(EscapeJsString, Table) {
    std::vector<std::pair<std::string, std::string>> cases = {
        // Ordinary host names are unchanged.
        {"pacs.example.org", "pacs.example.org"},
        {"10.0.0.7", "10.0.0.7"},
        {"horos-01_b.local", "horos-01_b.local"},
        {"", ""},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"a\x01</script>\n\t", "a\\u0001</script>\\u000a\\u0009"},
        {std::string("x\0y", 3), "x\\u0000y"},
        {"\x7f", "\\u007f"},
        // UTF-8 by character: what the page reads is what the settings file says.
        {"m\xc3\xbcnchen", "m\\u00fcnchen"},
        {"b\xc3\xbc" "cher.example", "b\\u00fccher.example"},
        {"\xc2\x80\xdf\xbf", "\\u0080\\u07ff"},
        {"\xe2\x82\xac", "\\u20ac"},
        {"\xef\xbf\xbf", "\\uffff"},
        // Above U+FFFF: the UTF-16 surrogate pair.
        {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
        {"\xf0\x90\x80\x80", "\\ud800\\udc00"},
        {"\xf4\x8f\xbf\xbf", "\\udbff\\udfff"},
        // A byte that is not part of valid UTF-8 stands for itself.
        {"h\xe9st", "h\\u00e9st"},
        {"\x80\xff", "\\u0080\\u00ff"},
        {"\xc3", "\\u00c3"},                                 // cut short at the end
        {"\xc3" "a", "\\u00c3a"},                             // cut short by ASCII
        {"\xe2\x82" "\xc3\xbc", "\\u00e2\\u0082\\u00fc"},     // cut short by another character
        {"\xc0\xaf", "\\u00c0\\u00af"},                       // overlong '/'
        {"\xe0\x80\xaf", "\\u00e0\\u0080\\u00af"},            // overlong '/' in three bytes
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},            // an encoded surrogate
        {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"}, // above U+10FFFF
        // A Shift_JIS lead byte before a quote: the quote stays escaped in every page encoding.
        {"\x81\"", "\\u0081\\\""},
        {"\x81\\", "\\u0081\\\\"},
    };
    // Every byte alone: printable ASCII as it is (quote and backslash escaped), every other one
    // as \u00xx, for no single byte above 0x7F is a whole UTF-8 character.
    static constexpr char kHex[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        if (b == '"' || b == '\\')
            cases.emplace_back(byte, "\\" + byte);
        else if (b >= 0x20 && b < 0x7f)
            cases.emplace_back(byte, byte);
        else
            cases.emplace_back(byte, std::string("\\u00") + kHex[b >> 4] + kHex[b & 0xf]);
    }
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(Rules::escapeJsString(text), escaped) << testing::PrintToString(text);
        EXPECT_TRUE(isPrintableAscii(Rules::escapeJsString(text))) << testing::PrintToString(text);
    }
}

} // namespace
