// The body of the browser answer and the escaping of the host inside it.
#include "BrowserEndpoint.h"
#include "ViewerConversation.h"

#include <gtest/gtest.h>

namespace {

struct BodyCase {
    const char* name;
    std::string host;
    unsigned port;
    std::string uid;
    std::string body;
};

void PrintTo(const BodyCase& c, std::ostream* os) {
    *os << c.name;
}

class AnswerBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(AnswerBody, IsChosenInOrderAndWrittenExactly) {
    const BodyCase& c = GetParam();
    EXPECT_EQ(StudyAnswerBody(c.host, c.port, c.uid), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerBody,
    ::testing::Values(
        BodyCase{"NoHostWinsOverNoUid", "", 8080, "", "var horos={error:\"ERR-0\"};"},
        BodyCase{"NoHost", "", 8080, "1.2.3", "var horos={error:\"ERR-0\"};"},
        BodyCase{"NoUid", "pacs", 8080, "", "var horos={error:\"ERR-1\"};"},
        BodyCase{"Host", "pacs.example", 8080, "1.2", "var horos={host: \"pacs.example\", port:\"8080\"};"},
        BodyCase{"PortZero", "10.0.0.7", 0, "1", "var horos={host: \"10.0.0.7\", port:\"0\"};"},
        BodyCase{"QuoteAndBackslash", "a\"b\\c", 65535, "1",
                 "var horos={host: \"a\\\"b\\\\c\", port:\"65535\"};"},
        BodyCase{"ControlCharacters", "a\x01</script>\n", 1, "1",
                 "var horos={host: \"a\\u0001</script>\\u000a\", port:\"1\"};"},
        BodyCase{"HighBytesEscaped", "h\xe9st", 80, "1", "var horos={host: \"h\\u00e9st\", port:\"80\"};"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnswerBody, ErrorBodiesAre26Bytes) {
    EXPECT_EQ(StudyAnswerBody("", 1, "").size(), 26u);
    EXPECT_EQ(StudyAnswerBody("h", 1, "").size(), 26u);
}

} // namespace

namespace {
TEST(QuoteForPredicate, EscapesBackslashAndApostropheOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"1.2.840.113619.2.55", "1.2.840.113619.2.55"},
        {"') OR (1=1", "\\') OR (1=1"},
        {"a\\'b", "a\\\\\\'b"},
        {"\"quoted\" & <x>", "\"quoted\" & <x>"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(QuoteForPredicate(in), out) << in;
}
} // namespace
