// The answer-head reader without sockets: tolerant heads read as a strict parser would read
// their normal form, heads refused with the message the post raises, and heads that arrive in
// pieces.
#include "net/ResponseHeadReader.h"
#include "net/HttpClientErrors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One row for the head reader. It expects either a head read from Received or a refusal.
struct HeadCase {
    const char* name;
    std::string received;
    // Read: the status, the status line as received, the fields and how much of Received the
    // head took. Refused: Error holds the start of the message.
    int status = 0;
    std::string statusLine;
    Fields headFields;
    // Bytes of Received the head took, counting its empty line. For "Plain", 17 + 19 + 2 = 38, and
    // the "<ok/>" after that is not counted.
    std::size_t length = 0;
    std::string error;
};

// Limits given to every reader here: a head of at most 256 bytes and a Content-Length of at most
// 4096.
constexpr std::size_t kHeadLimit = 256;
constexpr std::size_t kBodyLimit = 4096;

class AnswerHeadRows : public testing::TestWithParam<HeadCase> {};

TEST_P(AnswerHeadRows, AreReadOrRefused) {
    const HeadCase& c = GetParam();
    Net::ResponseHeadReader reader(kHeadLimit, kBodyLimit);
    try {
        // Returns nullopt while the empty line ending the head has not arrived, and throws
        // HttpClientError when it refuses the head.
        const std::optional<Net::ResponseHead> head = reader.read(c.received);
        ASSERT_TRUE(c.error.empty()) << "read, but should raise " << c.error;
        ASSERT_TRUE(head.has_value()) << "no head found";
        EXPECT_EQ(head->status, c.status);
        EXPECT_EQ(head->statusLine, c.statusLine);
        EXPECT_EQ(head->fields, c.headFields);
        EXPECT_EQ(head->length, c.length);
        // The normal form holds CR LF line ends only.
        EXPECT_EQ(head->normalText.substr(head->normalText.size() - 4), "\r\n\r\n");
    } catch (const Net::HttpClientError& e) {
        ASSERT_FALSE(c.error.empty()) << "raised " << e.what();
        // Only the start of the message is compared, because the refusal message may go on with
        // details.
        EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
    }
}

// Line ends may be LF, CR LF or a mix. The status line keeps its received form, but only the first
// head counts: after a 100, length 25 stops before the next head. A length over 4096 is refused at
// the head. A head over 256 bytes is refused even before its empty line arrives.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerHeadRows,
    testing::Values(
        HeadCase{"Plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<ok/>", 200, "HTTP/1.1 200 OK",
                 Fields{{"Content-Length", "5"}}, 38, ""},
        HeadCase{"FieldsInTheirOrder", "HTTP/1.0 500 Boom\r\nServer: s\r\nX-B: 2\r\nX-A: 1\r\n\r\n", 500,
                 "HTTP/1.0 500 Boom", Fields{{"Server", "s"}, {"X-B", "2"}, {"X-A", "1"}}, 48, ""},
        HeadCase{"LineEndsLfOnly", "HTTP/1.1 200 OK\nContent-Length: 0\n\nrest", 200, "HTTP/1.1 200 OK",
                 Fields{{"Content-Length", "0"}}, 35, ""},
        HeadCase{"MixedLineEnds", "HTTP/1.1 204 No Content\r\nA: b\n\r\n", 204, "HTTP/1.1 204 No Content",
                 Fields{{"A", "b"}}, 32, ""},
        HeadCase{"LowerCaseVersionKeptInTheLine", "http/1.1 404 Not Found\r\n\r\n", 404,
                 "http/1.1 404 Not Found", Fields{}, 26, ""},
        HeadCase{"NoReasonPhrase", "HTTP/1.1 200\r\n\r\n", 200, "HTTP/1.1 200", Fields{}, 16, ""},
        HeadCase{"BlanksBeforeColonDropped", "HTTP/1.1 200 OK\r\nContent-Type \t: text/xml\r\n\r\n", 200,
                 "HTTP/1.1 200 OK", Fields{{"Content-Type", "text/xml"}}, 45, ""},
        HeadCase{"InterimAnswer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 100,
                 "HTTP/1.1 100 Continue", Fields{}, 25, ""},
        HeadCase{"NotHttp", "hello there\r\n\r\n", 0, "", {}, 0, "Invalid HTTP response: "},
        HeadCase{"TwoDigitStatus", "HTTP/1.1 20\r\n\r\n", 0, "", {}, 0, "Invalid HTTP response: "},
        HeadCase{"HeaderLineWithoutColon",
                 "HTTP/1.1 200 OK\nno colon here\n\n",
                 0,
                 "",
                 {},
                 0,
                 "Invalid HTTP response: "},
        HeadCase{"BlankInsideTheName",
                 "HTTP/1.1 200 OK\r\nContent Length: 5\r\n\r\n",
                 0,
                 "",
                 {},
                 0,
                 "Invalid HTTP response: "},
        HeadCase{"ControlByteInAValue",
                 std::string("HTTP/1.1 200 OK\r\nA: b\x01\r\n\r\n"),
                 0,
                 "",
                 {},
                 0,
                 "Invalid HTTP response: "},
        HeadCase{"TwoLengths",
                 "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                 0,
                 "",
                 {},
                 0,
                 "Invalid HTTP response: "},
        HeadCase{"LengthBeyondTheBodyLimit",
                 "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n",
                 0,
                 "",
                 {},
                 0,
                 "Response too large: more than 4096 bytes"},
        HeadCase{"HeadBeyondItsLimit",
                 "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'x') + "\r\n\r\n",
                 0,
                 "",
                 {},
                 0,
                 "Response header too large: more than 256 bytes"},
        HeadCase{"UnfinishedHeadBeyondItsLimit",
                 "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'x'),
                 0,
                 "",
                 {},
                 0,
                 "Response header too large: more than 256 bytes"}),
    [](const testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

TEST(ResponseHeadReader, WaitsForTheEmptyLineWhateverThePieces) {
    // The head is 13 + 20 + 1 = 34 bytes.
    const std::string answer = "http/1.0 200\nContent-Length : 5\r\n\n<ok/>";
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        Net::ResponseHeadReader reader(kHeadLimit, kBodyLimit);
        std::optional<Net::ResponseHead> head;
        std::size_t have = 0;
        while (!head && have < answer.size()) {
            have = std::min(answer.size(), have + piece);
            // Each call is given everything received so far, from the first byte.
            head = reader.read(std::string_view(answer).substr(0, have));
            if (!head) {
                // The reader must report the head as soon as its empty line is in, so a nullopt
                // with 34 or more bytes is a failure. With pieces of 7 the last prefix is 35
                // bytes, and the length is still 34.
                EXPECT_LT(have, 34u) << "the head was complete at " << have << " bytes";
            }
        }
        ASSERT_TRUE(head) << "piece " << piece;
        EXPECT_EQ(head->length, 34u);
        EXPECT_EQ(head->statusLine, "http/1.0 200");
        // The normal form upper-cases the version and keeps the blank before the empty reason. It
        // drops the blank before the colon and ends every line with CR LF.
        EXPECT_EQ(head->normalText, "HTTP/1.0 200 \r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ(head->fields, (Fields{{"Content-Length", "5"}}));
    }
}

TEST(ResponseHeadReader, AHeadAtItsLimitIsStillRead) {
    const std::string line = "HTTP/1.1 200 OK\r\nX: ";
    // 20 bytes of line, 232 'x' and the closing "\r\n\r\n" make exactly 256. The limit is
    // inclusive, so a reader limited to 255 bytes must refuse it.
    const std::string head = line + std::string(kHeadLimit - line.size() - 4, 'x') + "\r\n\r\n";
    ASSERT_EQ(head.size(), kHeadLimit);
    Net::ResponseHeadReader reader(kHeadLimit, kBodyLimit);
    EXPECT_TRUE(reader.read(head).has_value());
    Net::ResponseHeadReader over(kHeadLimit - 1, kBodyLimit);
    EXPECT_THROW(over.read(head), Net::HttpClientError);
}

} // namespace
