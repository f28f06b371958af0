// The body of the browser answer (the host's escaping: test_js_string and the black-box row).
#include "app/BrowserEndpoint.h"
#include "net/QueryString.h"
#include "app/ViewerConversation.h"

#include <gtest/gtest.h>

namespace {

// One row of the table: the three inputs given to StudyAnswerBody and the exact text it must
// return; the name becomes the test's suffix.
struct BodyCase {
    const char* name;
    std::string host;
    unsigned port;
    std::string uid;
    std::string body;
};

// Lets gtest name a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const BodyCase& c, std::ostream* os) {
    *os << c.name;
}

class AnswerBody : public ::testing::TestWithParam<BodyCase> {};

// Exact string equality, so one changed space, quote or brace in the body fails the row.
TEST_P(AnswerBody, IsChosenInOrderAndWrittenExactly) {
    const BodyCase& c = GetParam();
    EXPECT_EQ(StudyAnswerBody(c.host, c.port, c.uid), c.body);
}

// The rows fix the order of the checks. An empty host gives ERR-0 even when the uid is empty too.
// An empty uid with a host gives ERR-1. Otherwise host and port are written, and ports 0 and 65535
// show that the port is printed as plain decimal inside quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerBody,
    ::testing::Values(
        BodyCase{"NoHostWinsOverNoUid", "", 8080, "", "var horos={error:\"ERR-0\"};"},
        BodyCase{"NoHost", "", 8080, "1.2.3", "var horos={error:\"ERR-0\"};"},
        BodyCase{"NoUid", "pacs", 8080, "", "var horos={error:\"ERR-1\"};"},
        BodyCase{"Host", "pacs.example", 8080, "1.2", "var horos={host: \"pacs.example\", port:\"8080\"};"},
        BodyCase{"PortZero", "10.0.0.7", 0, "1", "var horos={host: \"10.0.0.7\", port:\"0\"};"},
        BodyCase{"PortMax", "pacs", 65535, "1", "var horos={host: \"pacs\", port:\"65535\"};"}),
    [](const auto& info) { return std::string(info.param.name); });

// The ERR-0 and ERR-1 bodies have the same length: var, a blank, horos={error:, the quoted
// five-character code and }; come to 3+1+13+7+2 = 26 bytes.
TEST(AnswerBody, ErrorBodiesAre26Bytes) {
    EXPECT_EQ(StudyAnswerBody("", 1, "").size(), 26u);
    EXPECT_EQ(StudyAnswerBody("h", 1, "").size(), 26u);
}

} // namespace

namespace {
// Only backslash and apostrophe are prefixed with a backslash. In the third row a, backslash,
// apostrophe, b becomes a, two backslashes, backslash-apostrophe, b, because each special
// character is prefixed in turn and nothing is escaped twice.
TEST(QuoteForPredicate, EscapesBackslashAndApostropheOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"1.2.840.113619.2.55", "1.2.840.113619.2.55"},
        {"') OR (1=1", "\\') OR (1=1"},
        {"a\\'b", "a\\\\\\'b"},
        {"\"quoted\" & <x>", "\"quoted\" & <x>"},
        {"", ""},
    };
    // The input streamed after the check names the row that failed.
    for (const auto& [in, out] : cases)
        EXPECT_EQ(QuoteForPredicate(in), out) << in;
}
} // namespace

namespace {

// The handler's side effects: which requests reach the opener, which are refused, and what a
// failed settings load gives each page.
class EndpointHandler : public ::testing::Test {
protected:
    // A GET whose query parameters are decoded from the target by DecodeQueryParams; Origin and
    // Referer stay empty unless given.
    HttpRequestInfo Request(const std::string& target, const std::string& origin = "",
                            const std::string& referer = "") {
        return HttpRequestInfo{"GET", target, DecodeQueryParams(target), origin, referer};
    }

    // Both settings callbacks return this object through the captured this, so a test that changes
    // BrowserOrigins between requests changes what the next handle call sees.
    HorosSettings settings{"viewer", 8080, "NODE", ""};
    // Makes only the first callback throw; the second keeps returning settings, so the tests can
    // tell which callback a request went through.
    bool loadFails = false;
    // One entry per call of the opener: the uid it got and whether it was told to open.
    std::vector<std::pair<std::string, bool>> requested;
    // One entry per refusal message, in the order they were logged.
    std::vector<std::string> refused;
    // The four callbacks, in the order the constructor takes them: the load that may throw, the
    // snapshot, the opener and the refusal log.
    BrowserEndpoint endpoint{[this] {
                                 if (loadFails)
                                     throw Exception(
                                         "Unable to write to /home/u/.config/Vestrak/Vestrak.ini");
                                 return settings;
                             },
                             [this] { return settings; },
                             [this](const std::string& uid, bool open) { requested.emplace_back(uid, open); },
                             [this](const std::string& message) { refused.push_back(message); }};
};

// With an empty list both a foreign origin and no origin are served. Even the target without a uid
// reaches the opener, with an empty uid and false, and answers ERR-1 because the host is set.
TEST_F(EndpointHandler, WithoutAListEveryPageIsServed) {
    const HttpResponseInfo a = endpoint.handle(Request("/?studyUID=1.2", "https://anywhere.example"));
    const HttpResponseInfo b = endpoint.handle(Request("/"));
    EXPECT_FALSE(a.Forbidden);
    EXPECT_EQ(a.Body, "var horos={host: \"viewer\", port:\"8080\"};");
    EXPECT_EQ(b.Body, "var horos={error:\"ERR-1\"};");
    EXPECT_EQ(requested, (std::vector<std::pair<std::string, bool>>{{"1.2", true}, {"", false}}));
    EXPECT_TRUE(refused.empty());
}

// A listed page that sent Origin (fetch(), a crossorigin script) may read the answer; without a
// list the answer is the one every page always had.
TEST_F(EndpointHandler, AListedOriginHeaderIsNamedBackOnlyWithAList) {
    // Without a list the Origin header is not named back, even though the answer itself is served.
    EXPECT_EQ(endpoint.handle(Request("/?studyUID=1.2", "https://pacs.example.org")).AllowOrigin, "");
    settings.BrowserOrigins = "https://pacs.example.org";
    const HttpResponseInfo listed = endpoint.handle(Request("/?studyUID=1.2", "https://pacs.example.org"));
    EXPECT_EQ(listed.AllowOrigin, "https://pacs.example.org");
    EXPECT_EQ(listed.Body, "var horos={host: \"viewer\", port:\"8080\"};");
}

// The first request sends only a Referer. The origin part of that Referer is on the list, so the
// request is served, but AllowOrigin stays empty because no Origin header came. The unlisted
// origin and the request with neither header are refused. Neither reaches the opener, and each
// leaves one message; the second message says how to make the page send its origin.
TEST_F(EndpointHandler, AnUnlistedPageGets403AndReachesNobody) {
    settings.BrowserOrigins = "https://pacs.example.org";
    const HttpResponseInfo listed =
        endpoint.handle(Request("/?studyUID=1.2", "", "https://pacs.example.org/worklist?patient=7"));
    const HttpResponseInfo other = endpoint.handle(Request("/?studyUID=3.4", "https://evil.example"));
    const HttpResponseInfo none = endpoint.handle(Request("/?studyUID=5.6"));
    EXPECT_FALSE(listed.Forbidden);
    EXPECT_EQ(listed.AllowOrigin, "");
    EXPECT_TRUE(other.Forbidden);
    EXPECT_TRUE(none.Forbidden);
    EXPECT_EQ(requested, (std::vector<std::pair<std::string, bool>>{{"1.2", true}}));
    EXPECT_EQ(refused, (std::vector<std::string>{"Origin not allowed: https://evil.example",
                                                 "Origin not allowed: (none): the page sent neither Origin "
                                                 "nor Referer; add referrerpolicy=\"origin\" to its script tag"}));
}

// A settings file that cannot be written back is the 500 answer with its path, but only for the
// pages the site lists.
TEST_F(EndpointHandler, AFailedLoadShowsItsPathOnlyToListedPages) {
    // The list is checked before the throwing load. An unlisted origin is refused without reaching
    // the load, while a listed one reaches it and gets the exception.
    settings.BrowserOrigins = "https://pacs.example.org";
    loadFails = true;
    EXPECT_TRUE(endpoint.handle(Request("/?studyUID=1.2", "https://evil.example")).Forbidden);
    EXPECT_THROW(endpoint.handle(Request("/?studyUID=1.2", "https://pacs.example.org")), Exception);
    // With the list cleared every page reaches the load, so the same origin now sees the
    // exception; the opener is never reached because the load throws first.
    settings.BrowserOrigins.clear();
    EXPECT_THROW(endpoint.handle(Request("/?studyUID=1.2", "https://evil.example")), Exception);
    EXPECT_TRUE(requested.empty());
    EXPECT_EQ(refused, std::vector<std::string>{"Origin not allowed: https://evil.example"});
}

} // namespace
