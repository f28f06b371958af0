// The endpoint's wire helpers: query decoding, parameter lookup, the date and the answer bytes.
#include "net/HttpServer.h"
#include "net/QueryString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using Params = std::vector<std::string>;

// One row of the decoding table: the printed name, the request target as received, and the pieces
// expected in order.
struct DecodeCase {
    const char* name;
    std::string target;
    Params expected;
};

// Lets a failing row print as its name rather than as the bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeQuery : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeQuery, GivesTheDecodedPieces) {
    EXPECT_EQ(DecodeQueryParams(GetParam().target), GetParam().expected);
}

// The rows show the order of work. The query after the first '?' is split at every '&', and empty
// pieces are kept. Then '+' becomes a blank, and only after that are escapes decoded. So %2B stays
// '+', and %26 and %3D never split anything. A malformed escape is dropped whole: "%4g", "%g4", a
// lone "%" and a short "%4" at the end all vanish. A decoded byte zero is dropped too.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeQuery,
    testing::Values(DecodeCase{"NoQuery", "/path", {}}, DecodeCase{"EmptyQuery", "/?", {}},
                    DecodeCase{"OnePiece", "/?studyUID=1.2.3", {"studyUID=1.2.3"}},
                    DecodeCase{"SplitAtEveryAmpersand", "/x?a=1&&b=2&", {"a=1", "", "b=2", ""}},
                    DecodeCase{"OnlyFirstQuestionMarkCounts", "/?a=b?c", {"a=b?c"}},
                    DecodeCase{"PlusIsBlank", "/?q=a+b++c", {"q=a b  c"}},
                    DecodeCase{"EscapedDot", "/?studyUID=1%2E2%2e3", {"studyUID=1.2.3"}},
                    DecodeCase{"EscapedPlusStaysPlus", "/?q=a%2Bb", {"q=a+b"}},
                    DecodeCase{"EscapedAmpersandAndEqualsAfterSplit", "/?a%3Db%26c=d", {"a=b&c=d"}},
                    DecodeCase{"HighByte", "/?q=%E9t%C3%A9", {"q=\xE9t\xC3\xA9"}},
                    DecodeCase{"ByteZeroDropped", "/?q=a%00b", {"q=ab"}},
                    DecodeCase{"ShortEscapeAtEndDropped", "/?q=ab%4", {"q=ab"}},
                    DecodeCase{"LonePercentAtEndDropped", "/?q=ab%", {"q=ab"}},
                    DecodeCase{"NonHexEscapeDropped", "/?q=a%zzb", {"q=ab"}},
                    DecodeCase{"HalfHexEscapeDropped", "/?q=a%4gb&r=%g4", {"q=ab", "r="}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(ParamValue, FirstEntryWhoseNameMatchesWithoutRegardToCase) {
    // "studyuid" has no '=' and "xstudyUID" is a different name. "STUDYUID" matches without regard
    // to case, so its value is taken: everything after its first '=', "first=part". The later
    // "studyUID=second" is never reached.
    const Params params = {"other=1", "studyuid", "xstudyUID=no", "STUDYUID=first=part", "studyUID=second"};
    EXPECT_EQ(ParamValue(params, "studyUID"), "first=part");
    EXPECT_EQ(ParamValue({"studyUID="}, "studyUID"), "");
    EXPECT_EQ(ParamValue({"a=1", "studyUID"}, "studyUID"), ""); // a name without "=" is no entry
    EXPECT_EQ(ParamValue({}, "studyUID"), "");
    // The lookup works on decoded pieces. "%2E" becomes '.' and '+' becomes a blank, giving "1.2.3
    // 4". The path before '?' plays no part.
    EXPECT_EQ(ParamValue(DecodeQueryParams("/favicon.ico?StudyUid=1.2%2E3+4"), "studyUID"), "1.2.3 4");
}

// The offset is given in seconds east of UTC and printed as a sign, hours and minutes. For
// example, -(5*3600+30*60) = -19800 gives "-0530", and 20700 gives "+0545". The day of the month
// has no leading zero. The weekday is worked out even before 1900 and across 2100, which is not a
// leap year. A 29 February in a common year and a month 13 both throw.
TEST(FormatHttpDate, WeekdayDayMonthYearTimeAndSignedOffset) {
    const LocalDateTime y2k{2000, 1, 1, 0, 0, 0};
    EXPECT_EQ(FormatHttpDate(y2k, 3600), "Sat, 1 Jan 2000 00:00:00 +0100");
    EXPECT_EQ(FormatHttpDate(y2k, -(5 * 3600 + 30 * 60)), "Sat, 1 Jan 2000 00:00:00 -0530");
    EXPECT_EQ(FormatHttpDate(y2k, 0), "Sat, 1 Jan 2000 00:00:00 +0000");
    EXPECT_EQ(FormatHttpDate({2024, 2, 29, 23, 5, 9}, 5 * 3600 + 45 * 60), "Thu, 29 Feb 2024 23:05:09 +0545");
    EXPECT_EQ(FormatHttpDate({1899, 12, 30, 12, 0, 0}, -36000), "Sat, 30 Dec 1899 12:00:00 -1000");
    EXPECT_EQ(FormatHttpDate({2100, 3, 1, 0, 0, 0}, 0), "Mon, 1 Mar 2100 00:00:00 +0000");
    EXPECT_THROW(FormatHttpDate({2023, 2, 29, 0, 0, 0}, 0), ConversionError);
    EXPECT_THROW(FormatHttpDate({2000, 13, 1, 0, 0, 0}, 0), ConversionError);
}

// A POSIX TZ string gives the offset west of UTC. So "<IST>-05:30" is 19800 seconds east and
// "<BRT>+03" is -10800. The test restores TZ at the end, or unsets it if it was unset, so later
// tests see the zone they started with.
TEST(CurrentUtcOffsetSeconds, FollowsTheZoneInForceNow) {
    const char* saved = std::getenv("TZ");
    const std::string restore = saved ? saved : "";
    ::setenv("TZ", "<IST>-05:30", 1);
    ::tzset();
    EXPECT_EQ(CurrentUtcOffsetSeconds(), 5 * 3600 + 30 * 60);
    ::setenv("TZ", "<BRT>+03", 1);
    ::tzset();
    EXPECT_EQ(CurrentUtcOffsetSeconds(), -3 * 3600);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(CurrentUtcOffsetSeconds(), 0);
    if (saved)
        ::setenv("TZ", restore.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// Pins the local zone for each answer test. The "+0100" in the expected Expires lines depends on
// this zone.
class AnswerBytes : public testing::Test {
protected:
    void SetUp() override {
        const char* saved = std::getenv("TZ");
        // An optional keeps "TZ was unset" apart from "TZ was set to some value", so TearDown can
        // unset it again instead of setting it.
        saved_ = saved ? std::optional<std::string>(saved) : std::nullopt;
        ::setenv("TZ", "<CET>-1", 1); // one hour east of UTC, no daylight saving
        ::tzset();
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(AnswerBytes, OkAnswerInTheWireOrder) {
    HttpResponseInfo response{"text/javascript", "var horos={error:\"ERR-0\"};", "no-cache",
                              LocalDateTime{2000, 1, 1, 0, 0, 0}};
    // The expected head lines in their wire order. 26 is the byte count of the body string below.
    // The head ends with an empty line.
    const std::string head = "HTTP/1.1 200 OK\r\n"
                             "Connection: close\r\n"
                             "Content-Type: text/javascript\r\n"
                             "Content-Length: 26\r\n"
                             "Cache-control: no-cache\r\n"
                             "Expires: Sat, 1 Jan 2000 00:00:00 +0100\r\n"
                             "Server: Vestrak\r\n"
                             "\r\n";
    EXPECT_EQ(FormatAnswer(response), head + "var horos={error:\"ERR-0\"};");
    // HEAD: the same head, the length of the body it would have had, no body.
    EXPECT_EQ(FormatAnswer(response, false), head);
}

TEST_F(AnswerBytes, LengthCountsBytesNotCharacters) {
    // The body is 'h', two bytes of one UTF-8 character, CR and LF, so it is 5 bytes though it
    // shows as 4 characters. With no expiry time, no Expires line is written.
    const HttpResponseInfo response{"text/javascript", "h\xC3\xA9\r\n", "no-cache", std::nullopt};
    const std::string answer = FormatAnswer(response);
    EXPECT_NE(answer.find("\r\nContent-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("Expires"), std::string::npos);
    // The body's own CR LF reaches the wire unchanged as the last five bytes.
    EXPECT_EQ(answer.substr(answer.size() - 5), "h\xC3\xA9\r\n");
}

// A page allowed to read the answer is named after the caching lines, with Vary so that no cache
// hands one page's answer to another.
TEST_F(AnswerBytes, AllowedOriginAddsTheCorsLinesBeforeServer) {
    HttpResponseInfo response{"text/javascript", "x", "no-cache", LocalDateTime{2000, 1, 1, 0, 0, 0}};
    const std::string without = FormatAnswer(response);
    response.AllowOrigin = "https://ris.example.org:8443";
    const std::string with = FormatAnswer(response);
    // Everything else byte for byte as without them.
    std::string expected = without;
    // The +2 skips the CR LF that ends the line before Server, so the two lines go in right at the
    // start of the Server line.
    expected.insert(without.find("\r\nServer: ") + 2,
                    "Access-Control-Allow-Origin: https://ris.example.org:8443\r\nVary: Origin\r\n");
    EXPECT_EQ(with, expected);
    EXPECT_EQ(without.find("Access-Control"), std::string::npos);
    EXPECT_EQ(without.find("Vary"), std::string::npos);
}

TEST_F(AnswerBytes, ErrorAnswerCarriesTheMessageAsHtmlWithoutCachingLines) {
    // 37 bytes, the Content-Length below. The error answer has no Cache-control or Expires line.
    const std::string message = "Unable to write to /opt/v/Vestrak.ini";
    const std::string head = "HTTP/1.1 500 Internal Server Error\r\n"
                             "Connection: close\r\n"
                             "Content-Type: text/html\r\n"
                             "Content-Length: 37\r\n"
                             "Server: Vestrak\r\n"
                             "\r\n";
    EXPECT_EQ(FormatErrorAnswer(message), head + message);
    EXPECT_EQ(FormatErrorAnswer(message, false), head);
}

TEST(ForbiddenAnswer, Is403WithAnEmptyBody) {
    EXPECT_EQ(FormatForbiddenAnswer(), "HTTP/1.1 403 Forbidden\r\n"
                                       "Connection: close\r\n"
                                       "Content-Type: text/html\r\n"
                                       "Content-Length: 0\r\n"
                                       "Server: Vestrak\r\n"
                                       "\r\n");
}

TEST(ForbiddenAnswer, HasTheHeaderLinesOfThe500Answer) {
    const std::string error = FormatErrorAnswer("");
    const std::string forbidden = FormatForbiddenAnswer();
    // Cuts off the status line, so all header lines and the empty line are compared.
    // FormatErrorAnswer("") also gives Content-Length 0, so the two must match byte for byte.
    const auto afterStatus = [](const std::string& answer) { return answer.substr(answer.find("\r\n")); };
    EXPECT_EQ(afterStatus(forbidden), afterStatus(error));
}
