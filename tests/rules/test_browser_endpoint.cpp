// The body of the browser answer (the host's escaping: test_js_string and the black-box row).
#include "rules/BrowserEndpoint.h"
#include "http/QueryString.h"
#include "rules/ViewerConversation.h"

#include <gtest/gtest.h>

namespace {

// One case: the host, port and UID given to studyAnswerBody, and the exact script text expected.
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
    // Together the cases fix the order of checks. An empty host gives ERR-0 whatever the UID, then
    // an empty UID gives ERR-1, and only then come the host and the port.
    EXPECT_EQ(Rules::studyAnswerBody(c.host, c.port, c.uid), c.body);
}

// The port is written as decimal inside quotes. 0 and 65535 cover both ends of the 16-bit port
// range.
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

// Both error bodies have the same length: the 19 fixed bytes around the five-byte code, plus two
// quotes, for 26.
TEST(AnswerBody, ErrorBodiesAre26Bytes) {
    EXPECT_EQ(Rules::studyAnswerBody("", 1, "").size(), 26u);
    EXPECT_EQ(Rules::studyAnswerBody("h", 1, "").size(), 26u);
}

} // namespace

namespace {
TEST(QuoteForPredicate, EscapesBackslashAndApostropheOnly) {
    // Each backslash and each apostrophe gets a backslash put before it, and nothing else changes.
    // So a\'b becomes a, two backslashes, backslash-apostrophe, b, while double quotes, & and <
    // pass unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"1.2.840.113619.2.55", "1.2.840.113619.2.55"},
        {"') OR (1=1", "\\') OR (1=1"},
        {"a\\'b", "a\\\\\\'b"},
        {"\"quoted\" & <x>", "\"quoted\" & <x>"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Rules::quoteForPredicate(in), out) << in;
}
} // namespace

namespace {

// The handler's side effects: which requests reach the opener, which are refused, and what a
// failed settings load gives each page.
class EndpointHandler : public ::testing::Test {
protected:
    Http::Request request(const std::string& target, const std::string& origin = "",
                            const std::string& referer = "") {
        // Builds a GET whose query parameters are decoded from the target. An empty origin or
        // referer stands for a header that was not sent.
        return Http::Request{"GET", target, Http::decodeQueryParams(target), origin, referer};
    }

    // Host "viewer", port 8080 and an empty page-origin list. Both loaders build a new snapshot
    // from settings_ on every call, so a test's change to browserOrigins applies to the next
    // handle call.
    Rules::HorosSettings settings_{"viewer", 8080, "NODE", ""};
    bool loadFails_ = false;
    std::vector<std::pair<std::string, bool>> requested_;
    std::vector<std::string> refused_;
    // The first loader throws a write error while loadFails_ is set, and the second never throws.
    // The third callback records each UID with its flag, and the fourth records each refusal text.
    Rules::BrowserEndpoint endpoint_{
        [this] {
            if (loadFails_)
                throw Core::Exception("Unable to write to /home/u/.config/Vestrak/Vestrak.ini");
            return std::make_shared<const Rules::SettingsSnapshot>(settings_);
        },
        [this] { return std::make_shared<const Rules::SettingsSnapshot>(settings_); },
        [this](const std::string& uid, bool open) { requested_.emplace_back(uid, open); },
        [this](const std::string& message) { refused_.push_back(message); }};
};

TEST_F(EndpointHandler, WithoutAListEveryPageIsServed) {
    // Without a list, a request from any origin is answered with the host and port.
    const Http::Response a = endpoint_.handle(request("/?studyUID=1.2", "https://anywhere.example"));
    const Http::Response b = endpoint_.handle(request("/"));
    EXPECT_FALSE(a.forbidden);
    EXPECT_EQ(a.body, "var horos={host: \"viewer\", port:\"8080\"};");
    EXPECT_EQ(b.body, "var horos={error:\"ERR-1\"};");
    // The request without a UID still reaches the opener, with an empty UID and false, and its
    // body is ERR-1.
    EXPECT_EQ(requested_, (std::vector<std::pair<std::string, bool>>{{"1.2", true}, {"", false}}));
    EXPECT_TRUE(refused_.empty());
}

// A listed page that sent Origin (fetch(), a crossorigin script) may read the answer; without a
// list the answer is the one every page always had.
TEST_F(EndpointHandler, AListedOriginHeaderIsNamedBackOnlyWithAList) {
    // With no list, allowOrigin stays empty even though an Origin header was sent.
    EXPECT_EQ(endpoint_.handle(request("/?studyUID=1.2", "https://pacs.example.org")).allowOrigin, "");
    settings_.browserOrigins = "https://pacs.example.org";
    const Http::Response listed = endpoint_.handle(request("/?studyUID=1.2", "https://pacs.example.org"));
    EXPECT_EQ(listed.allowOrigin, "https://pacs.example.org");
    EXPECT_EQ(listed.body, "var horos={host: \"viewer\", port:\"8080\"};");
}

TEST_F(EndpointHandler, AnUnlistedPageGets403AndReachesNobody) {
    settings_.browserOrigins = "https://pacs.example.org";
    // A Referer-only page that is listed is served, but since it sent no Origin it gets no
    // allowOrigin.
    const Http::Response listed =
        endpoint_.handle(request("/?studyUID=1.2", "", "https://pacs.example.org/worklist?patient=7"));
    const Http::Response other = endpoint_.handle(request("/?studyUID=3.4", "https://evil.example"));
    const Http::Response none = endpoint_.handle(request("/?studyUID=5.6"));
    EXPECT_FALSE(listed.forbidden);
    EXPECT_EQ(listed.allowOrigin, "");
    EXPECT_TRUE(other.forbidden);
    EXPECT_TRUE(none.forbidden);
    // Only the listed request reaches the opener. The two forbidden ones are recorded in order,
    // and the header-less one gets the hint about referrerpolicy.
    EXPECT_EQ(requested_, (std::vector<std::pair<std::string, bool>>{{"1.2", true}}));
    EXPECT_EQ(refused_,
              (std::vector<std::string>{"Origin not allowed: https://evil.example",
                                        "Origin not allowed: (none): the page sent neither Origin "
                                        "nor Referer; add referrerpolicy=\"origin\" to its script tag"}));
}

// A settings file that cannot be written back is the 500 answer with its path, but only for the
// pages the site lists.
TEST_F(EndpointHandler, AFailedLoadShowsItsPathOnlyToListedPages) {
    settings_.browserOrigins = "https://pacs.example.org";
    loadFails_ = true;
    // An unlisted page is refused without the loading error, so the origin decision stands even
    // when loading fails.
    EXPECT_TRUE(endpoint_.handle(request("/?studyUID=1.2", "https://evil.example")).forbidden);
    // A listed page gets the exception, and with the list cleared every page does.
    EXPECT_THROW(endpoint_.handle(request("/?studyUID=1.2", "https://pacs.example.org")), Core::Exception);
    settings_.browserOrigins.clear();
    EXPECT_THROW(endpoint_.handle(request("/?studyUID=1.2", "https://evil.example")), Core::Exception);
    // No request reached the opener, and only the one unlisted page was recorded as refused.
    EXPECT_TRUE(requested_.empty());
    EXPECT_EQ(refused_, std::vector<std::string>{"Origin not allowed: https://evil.example"});
}

} // namespace
