// Which pages may use the endpoint when the site lists its page origins.
#include "rules/OriginPolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two listed origins separated by a blank; the second carries an explicit non-default port.
const char* const kSite = "https://pacs.example.org https://ris.example.org:8443";

// A refusal left empty means the request must be allowed; otherwise the exact refusal text is
// expected.
struct OriginCase {
    const char* name;
    std::string list;
    std::string origin;  // header value, empty: no header
    std::string referer; // header value, empty: no header
    std::string refusal; // empty: allowed
};

void PrintTo(const OriginCase& c, std::ostream* os) {
    *os << c.name;
}

class OriginRule : public testing::TestWithParam<OriginCase> {};

TEST_P(OriginRule, AllowsListedOriginsOnly) {
    const OriginCase& c = GetParam();
    // Each case builds a new policy from its list and decides from the Origin and Referer values
    // alone.
    const Rules::OriginDecision decision = Rules::OriginPolicy(c.list).decide(c.origin, c.referer);
    // An allowed decision must carry no refusal text, and a refused one must carry one.
    EXPECT_EQ(decision.allowed, c.refusal.empty());
    // The text names the Origin value when one was sent, even if a listed Referer came too, as in
    // OriginWinsOverReferer and NullOrigin. Otherwise it names the Referer's scheme, host and
    // port, as in OtherReferer, where path and query are dropped. A value that is no URL is named
    // whole.
    EXPECT_EQ(decision.refusal, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OriginRule,
    testing::Values(
        // Without a list nothing changes, whatever the request carries.
        OriginCase{"NoList", "", "https://evil.example", "", ""},
        OriginCase{"NoListNeitherHeader", "", "", "", ""},
        OriginCase{"OnlySeparators", " , \t,", "null", "", ""},
        // Listed pages.
        OriginCase{"MatchingOrigin", kSite, "https://pacs.example.org", "", ""},
        OriginCase{"MatchingOriginWithPort", kSite, "https://ris.example.org:8443", "", ""},
        OriginCase{"MatchingRefererOnly", kSite, "", "https://pacs.example.org/worklist?patient=DOE", ""},
        OriginCase{"MatchingRefererWithPort", kSite, "", "https://ris.example.org:8443/", ""},
        OriginCase{"RefererWithoutPath", kSite, "", "https://pacs.example.org", ""},
        OriginCase{"RefererWithFragmentOnly", kSite, "", "https://pacs.example.org#top", ""},
        OriginCase{"DefaultPortWrittenInRequest", kSite, "https://pacs.example.org:443", "", ""},
        OriginCase{"DefaultPortWrittenInList", "https://x.example:443", "https://x.example", "", ""},
        OriginCase{"HttpDefaultPort", "http://x.example", "http://x.example:80", "", ""},
        OriginCase{"CaseOfRequest", kSite, "HTTPS://PACS.Example.ORG", "", ""},
        OriginCase{"CaseOfList", "HTTPS://PACS.EXAMPLE.ORG", "https://pacs.example.org", "", ""},
        OriginCase{"CommaSeparated", "https://a.example,https://b.example", "https://b.example", "", ""},
        OriginCase{"MixedSeparators", "https://a.example ,\thttps://b.example", "https://b.example", "", ""},
        OriginCase{"ListEntryWithSlash", "https://a.example/", "https://a.example", "", ""},
        OriginCase{"BadEntryBesideGoodOne", "pacs.example.org https://pacs.example.org",
                   "https://pacs.example.org", "", ""},
        OriginCase{"LoopbackPage", "http://127.0.0.1:8000", "http://127.0.0.1:8000", "", ""},
        OriginCase{"Ipv6Page", "http://[::1]:8000", "", "http://[::1]:8000/list.html", ""},
        // Everything else.
        OriginCase{"OtherOrigin", kSite, "https://evil.example", "",
                   "Origin not allowed: https://evil.example"},
        OriginCase{"OtherPort", kSite, "https://pacs.example.org:8443", "",
                   "Origin not allowed: https://pacs.example.org:8443"},
        OriginCase{"ListedPortMissing", kSite, "https://ris.example.org", "",
                   "Origin not allowed: https://ris.example.org"},
        OriginCase{"OtherScheme", kSite, "http://pacs.example.org", "",
                   "Origin not allowed: http://pacs.example.org"},
        OriginCase{"HttpOnDefaultHttpsPort", "https://x.example", "http://x.example:443", "",
                   "Origin not allowed: http://x.example:443"},
        OriginCase{"OtherLoopbackPort", "http://127.0.0.1:8000", "http://127.0.0.1:8001", "",
                   "Origin not allowed: http://127.0.0.1:8001"},
        OriginCase{"SubdomainOfListed", kSite, "https://x.pacs.example.org", "",
                   "Origin not allowed: https://x.pacs.example.org"},
        OriginCase{"ListedNameAsPrefix", kSite, "https://pacs.example.org.evil.example", "",
                   "Origin not allowed: https://pacs.example.org.evil.example"},
        OriginCase{"OtherReferer", kSite, "", "https://evil.example/page?patient=DOE",
                   "Origin not allowed: https://evil.example"},
        OriginCase{"OriginWinsOverReferer", kSite, "https://evil.example", "https://pacs.example.org/",
                   "Origin not allowed: https://evil.example"},
        OriginCase{"NeitherHeader", kSite, "", "",
                   "Origin not allowed: (none): the page sent neither Origin nor "
                   "Referer; add referrerpolicy=\"origin\" to its script tag"},
        OriginCase{"NullOrigin", kSite, "null", "https://pacs.example.org/", "Origin not allowed: null"},
        OriginCase{"OnlyMalformedEntries", "pacs.example.org ftp://pacs.example.org",
                   "https://pacs.example.org", "", "Origin not allowed: https://pacs.example.org"},
        // Values that are no origin.
        OriginCase{"OriginWithPath", kSite, "https://pacs.example.org/list", "",
                   "Origin not allowed: https://pacs.example.org/list"},
        OriginCase{"NoScheme", kSite, "pacs.example.org", "", "Origin not allowed: pacs.example.org"},
        OriginCase{"OtherSchemeName", "ftp://pacs.example.org", "ftp://pacs.example.org", "",
                   "Origin not allowed: ftp://pacs.example.org"},
        OriginCase{"UserInfo", kSite, "https://user@pacs.example.org", "",
                   "Origin not allowed: https://user@pacs.example.org"},
        OriginCase{"UserInfoInReferer", kSite, "", "https://pacs.example.org@evil.example/",
                   "Origin not allowed: https://pacs.example.org@evil.example"},
        OriginCase{"PortTooLarge", "https://ris.example.org:8443", "https://ris.example.org:108443", "",
                   "Origin not allowed: https://ris.example.org:108443"},
        OriginCase{"EmptyPort", kSite, "https://pacs.example.org:", "",
                   "Origin not allowed: https://pacs.example.org:"},
        OriginCase{"PortWithLetters", kSite, "https://ris.example.org:8443x", "",
                   "Origin not allowed: https://ris.example.org:8443x"},
        OriginCase{"NoHost", kSite, "https://", "", "Origin not allowed: https://"},
        OriginCase{"BlankInHost", kSite, "https://pacs example.org", "",
                   "Origin not allowed: https://pacs example.org"},
        OriginCase{"UnclosedIpv6", "http://[::1]:8000", "http://[::1:8000", "",
                   "Origin not allowed: http://[::1:8000"},
        OriginCase{"RefererNoUrl", kSite, "", "not a url", "Origin not allowed: not a url"},
        // What the error line shows of a hostile value: printable, and at most 80 bytes of it.
        OriginCase{"ControlBytesShownEscaped", kSite,
                   "https://p\xe4"
                   "cs.example.org\r\nX: 1",
                   "", "Origin not allowed: https://p\\xe4cs.example.org\\x0d\\x0aX: 1"},
        OriginCase{"LongValueCut", kSite, "https://" + std::string(200, 'a') + ".example", "",
                   "Origin not allowed: https://" + std::string(72, 'a')}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a listed origin that came in the Origin header is named back to the page; a Referer is
// no request for a readable answer, and without a list nothing changes.
TEST(OriginPolicy, NamesTheReaderOnlyForAListedOriginHeader) {
    // Only a listed value from the Origin header is named as the reader. The Origin is chosen even
    // when the Referer is unlisted.
    const Rules::OriginPolicy listed(kSite);
    EXPECT_EQ(listed.decide("https://ris.example.org:8443", "").readableBy, "https://ris.example.org:8443");
    EXPECT_EQ(listed.decide("https://pacs.example.org", "https://evil.example/").readableBy,
              "https://pacs.example.org");
    // A listed Referer alone allows the request but names no reader, and with no list nothing is
    // named.
    EXPECT_EQ(listed.decide("", "https://pacs.example.org/worklist").readableBy, "");
    EXPECT_EQ(listed.decide("https://evil.example", "").readableBy, "");
    EXPECT_EQ(Rules::OriginPolicy("").decide("https://pacs.example.org", "").readableBy, "");
}

TEST(OriginPolicy, RestrictsOnlyWhenTheSettingNamesSomething) {
    // Blanks, tabs and commas alone make no list, so the endpoint stays open as before.
    EXPECT_FALSE(Rules::OriginPolicy("").restricts());
    EXPECT_FALSE(Rules::OriginPolicy(" ,\t, ").restricts());
    // Any other text restricts. With OnlyMalformedEntries, a list of only bad entries therefore
    // refuses every page.
    EXPECT_TRUE(Rules::OriginPolicy("https://pacs.example.org").restricts());
    // A list of typing errors still restricts: it must never open the endpoint to every page.
    EXPECT_TRUE(Rules::OriginPolicy("pacs.example.org").restricts());
}

} // namespace
