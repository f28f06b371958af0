// The bytes of the endpoint's refusal.
#include "HttpForbidden.h"
#include "HttpServer.h"

#include <gtest/gtest.h>

namespace {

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
    // Cutting at the first CRLF keeps that CRLF and everything after it, so only the status line
    // is left out. The headers, the blank line and whatever body an empty error message gives must
    // then match the 403 answer byte for byte.
    const auto afterStatus = [](const std::string& answer) { return answer.substr(answer.find("\r\n")); };
    EXPECT_EQ(afterStatus(forbidden), afterStatus(error));
}

} // namespace
