// Markup escaping of string values and its undoing.
#include "xmlrpc/XmlEscape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Apostrophes are left alone, an existing "&amp;" is escaped again, and control and high bytes
// pass through; each case must also unescape back to its plain text.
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
        EXPECT_EQ(XmlRpc::escapeXml(c.plain), c.escaped) << c.plain;
        EXPECT_EQ(XmlRpc::unescapeXml(c.escaped), c.plain) << c.escaped;
    }
}

// Only &amp;, &lt;, &gt; and &quot; are replaced, in one pass, so "&amp;lt;" gives "&lt;"; &apos;,
// numeric and other references, and a reference without its semicolon, stay as written.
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
        EXPECT_EQ(XmlRpc::unescapeXml(c.in), c.out) << c.in;
}

} // namespace
