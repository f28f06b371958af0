// The escaping of text placed inside a JavaScript string literal of the browser answer.
#include "app/JsString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeJsString, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"pacs.example.org", "pacs.example.org"},
        {"10.0.0.7", "10.0.0.7"},
        {"horos-01_b.local", "horos-01_b.local"},
        {"", ""},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"a\x01</script>\n\t", "a\\u0001</script>\\u000a\\u0009"},
        {std::string("x\0y", 3), "x\\u0000y"},
        {"\x7f", "\\u007f"},
        {"h\xe9st", "h\\u00e9st"},
        {"\x80\xff", "\\u0080\\u00ff"},
        // A Shift_JIS lead byte before a quote: the quote stays escaped in every page encoding.
        {"\x81\"", "\\u0081\\\""},
        {"\x81\\", "\\u0081\\\\"},
        // UTF-8 is escaped byte by byte, as every byte is one character of the settings text.
        {"m\xc3\xbcnchen", "m\\u00c3\\u00bcnchen"},
    };
    for (const auto& [text, escaped] : cases)
        EXPECT_EQ(EscapeJsString(text), escaped) << text;
}

TEST(EscapeJsString, EveryByteComesOutAsPrintableAsciiAndPrintableAsciiStaysAsItIs) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const std::string out = EscapeJsString(std::string(1, c));
        for (const char o : out)
            EXPECT_TRUE(o >= 0x20 && o < 0x7f) << "byte " << b;
        if (c == '"' || c == '\\')
            continue;
        if (b >= 0x20 && b < 0x7f) {
            EXPECT_EQ(out, std::string(1, c)) << "byte " << b;
        } else {
            EXPECT_EQ(out.size(), 6u) << "byte " << b;
        }
    }
}

} // namespace
