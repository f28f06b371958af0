// The endpoint's wire helpers: the date and the answer bytes.
#include "core/Exceptions.h"
#include "http/Wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

// Tests for the HTTP wire helpers: how dates are formatted with a signed offset, how the zone's
// current UTC offset is read, and the exact bytes of the 200, 500 and 403 answers. The TZ
// environment variable is shared process state. Each test that changes it saves the old value
// first and restores it afterwards, and calls tzset after every change so the new zone takes
// effect. The AnswerBytes fixture pins the zone to one hour east of UTC, so the Expires offset in
// the expected bytes is always +0100.
TEST(FormatHttpDate, WeekdayDayMonthYearTimeAndSignedOffset) {
    const Core::LocalDateTime y2k{2000, 1, 1, 0, 0, 0};
    // Offset 3600 becomes +0100. Offset -(5*3600+30*60) = -19800 becomes -0530, so the minutes are
    // kept and the sign is printed on its own.
    EXPECT_EQ(Http::formatHttpDate(y2k, 3600), "Sat, 1 Jan 2000 00:00:00 +0100");
    EXPECT_EQ(Http::formatHttpDate(y2k, -(5 * 3600 + 30 * 60)), "Sat, 1 Jan 2000 00:00:00 -0530");
    EXPECT_EQ(Http::formatHttpDate(y2k, 0), "Sat, 1 Jan 2000 00:00:00 +0000");
    // 2024 is a leap year, so 29 Feb is accepted. 20700 seconds becomes +0545. The day is not
    // zero-padded, but the time fields are two digits each.
    EXPECT_EQ(Http::formatHttpDate({2024, 2, 29, 23, 5, 9}, 5 * 3600 + 45 * 60),
              "Thu, 29 Feb 2024 23:05:09 +0545");
    // Years before 1900 must still get the right weekday. 2100 is not a leap year, so 1 Mar comes
    // right after 28 Feb and falls on a Monday.
    EXPECT_EQ(Http::formatHttpDate({1899, 12, 30, 12, 0, 0}, -36000), "Sat, 30 Dec 1899 12:00:00 -1000");
    EXPECT_EQ(Http::formatHttpDate({2100, 3, 1, 0, 0, 0}, 0), "Mon, 1 Mar 2100 00:00:00 +0000");
    // Impossible dates throw ConversionError instead of rolling over, both 29 Feb in a common year
    // and month 13.
    EXPECT_THROW(Http::formatHttpDate({2023, 2, 29, 0, 0, 0}, 0), Core::ConversionError);
    EXPECT_THROW(Http::formatHttpDate({2000, 13, 1, 0, 0, 0}, 0), Core::ConversionError);
}

TEST(CurrentUtcOffsetSeconds, FollowsTheZoneInForceNow) {
    const char* saved = std::getenv("TZ");
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    const std::string restore = saved ? saved : "";
    ::setenv("TZ", "<IST>-05:30", 1);
    ::tzset();
    // POSIX TZ signs run opposite to UTC offsets: "-05:30" means 5.5 hours east of UTC, which
    // gives +19800 seconds.
    EXPECT_EQ(Core::currentUtcOffsetSeconds(), 5 * 3600 + 30 * 60);
    ::setenv("TZ", "<BRT>+03", 1);
    ::tzset();
    // "+03" means three hours west of UTC, so the result is -10800.
    EXPECT_EQ(Core::currentUtcOffsetSeconds(), -3 * 3600);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(Core::currentUtcOffsetSeconds(), 0);
    if (saved)
        ::setenv("TZ", restore.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// Fixes the zone so the Expires offset in the formatted answers is known in advance. TearDown puts
// back the caller's TZ, or unsets it, so that later tests are not affected.
class AnswerBytes : public testing::Test {
protected:
    void SetUp() override {
        const char* saved = std::getenv("TZ");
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
    Http::Response response{"text/javascript", "var horos={error:\"ERR-0\"};", "no-cache",
                              Core::LocalDateTime{2000, 1, 1, 0, 0, 0}};
    // Content-Length 26 is the byte count of the body. The header lines must appear in exactly
    // this order, ending with a blank CRLF line.
    const std::string head = "HTTP/1.1 200 OK\r\n"
                             "Connection: close\r\n"
                             "Content-Type: text/javascript\r\n"
                             "Content-Length: 26\r\n"
                             "Cache-control: no-cache\r\n"
                             "Expires: Sat, 1 Jan 2000 00:00:00 +0100\r\n"
                             "Server: Vestrak\r\n"
                             "\r\n";
    EXPECT_EQ(Http::formatResponse(response, "Vestrak"), head + "var horos={error:\"ERR-0\"};");
    // HEAD: the same head, the length of the body it would have had, no body.
    EXPECT_EQ(Http::formatResponse(response, "Vestrak", false), head);
}

TEST_F(AnswerBytes, LengthCountsBytesNotCharacters) {
    // The body is 5 bytes: h, the two escaped bytes, CR and LF. Those are four characters but five
    // bytes. With no expiry value, the answer has no Expires line at all.
    const Http::Response response{"text/javascript", "h\xC3\xA9\r\n", "no-cache", std::nullopt};
    const std::string answer = Http::formatResponse(response, "Vestrak");
    EXPECT_NE(answer.find("\r\nContent-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("Expires"), std::string::npos);
    EXPECT_EQ(answer.substr(answer.size() - 5), "h\xC3\xA9\r\n");
}

// A page allowed to read the answer is named after the caching lines, with Vary so that no cache
// hands one page's answer to another.
TEST_F(AnswerBytes, AllowedOriginAddsTheCorsLinesBeforeServer) {
    Http::Response response{"text/javascript", "x", "no-cache", Core::LocalDateTime{2000, 1, 1, 0, 0, 0}};
    const std::string without = Http::formatResponse(response, "Vestrak");
    response.allowOrigin = "https://ris.example.org:8443";
    const std::string with = Http::formatResponse(response, "Vestrak");
    // Everything else byte for byte as without them.
    std::string expected = without;
    // Adding 2 skips the CRLF that ends the previous line, so the CORS lines go in just before the
    // Server line.
    expected.insert(without.find("\r\nServer: ") + 2,
                    "Access-Control-Allow-Origin: https://ris.example.org:8443\r\nVary: Origin\r\n");
    EXPECT_EQ(with, expected);
    EXPECT_EQ(without.find("Access-Control"), std::string::npos);
    EXPECT_EQ(without.find("Vary"), std::string::npos);
}

// The error message is 37 bytes and becomes the body. There is no Cache-control or Expires line,
// and passing false again leaves out the body but keeps its length.
TEST_F(AnswerBytes, ErrorAnswerCarriesTheMessageAsHtmlWithoutCachingLines) {
    const std::string message = "Unable to write to /opt/v/Vestrak.ini";
    const std::string head = "HTTP/1.1 500 Internal Server Error\r\n"
                             "Connection: close\r\n"
                             "Content-Type: text/html\r\n"
                             "Content-Length: 37\r\n"
                             "Server: Vestrak\r\n"
                             "\r\n";
    EXPECT_EQ(Http::formatErrorResponse(message, "Vestrak"), head + message);
    EXPECT_EQ(Http::formatErrorResponse(message, "Vestrak", false), head);
}

TEST(ForbiddenAnswer, Is403WithAnEmptyBody) {
    EXPECT_EQ(Http::formatForbiddenResponse("Vestrak"), "HTTP/1.1 403 Forbidden\r\n"
                                       "Connection: close\r\n"
                                       "Content-Type: text/html\r\n"
                                       "Content-Length: 0\r\n"
                                       "Server: Vestrak\r\n"
                                       "\r\n");
}

TEST(ForbiddenAnswer, HasTheHeaderLinesOfThe500Answer) {
    // An empty message gives Content-Length 0, the same as the forbidden answer.
    const std::string error = Http::formatErrorResponse("", "Vestrak");
    const std::string forbidden = Http::formatForbiddenResponse("Vestrak");
    // Drops the status line so that only the header lines and the body are compared.
    const auto afterStatus = [](const std::string& answer) { return answer.substr(answer.find("\r\n")); };
    EXPECT_EQ(afterStatus(forbidden), afterStatus(error));
}
