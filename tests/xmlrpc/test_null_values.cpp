// The null fix-up of response texts.
#include "xmlrpc/NullValues.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The same cases as the text-helper fix-up, run through XmlRpc::fixNullValues: tags match in any
// case and come back lower case, empty, single-space or lone nil/null content becomes [NULL], and
// near misses are left alone.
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
        EXPECT_EQ(XmlRpc::fixNullValues(c.in), c.out) << c.in;
}

// Other bytes, a zero byte and 0xFF included, are copied unchanged; 20 bytes grow to 26 by the six
// of "[NULL]".
TEST(FixNulls, LeavesOtherBytesAlone) {
    const std::string text = std::string("<a>\0\xff<value></value>", 20);
    EXPECT_EQ(XmlRpc::fixNullValues(text), std::string("<a>\0\xff<value>[NULL]</value>", 26));
}

} // namespace
