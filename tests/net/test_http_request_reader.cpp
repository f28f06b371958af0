// The request reader on its own: bytes in, a request or a refusal out, every limit tried at its
// edge. Each row is read twice, whole and one byte at a time, and both must end the same.
#include "net/HttpRequestReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::string_literals;
using Status = HttpRequestReader::Status;

namespace {

// Small enough that each limit is easy to reach, in the proportions of the defaults.
HttpServerLimits TableLimits() {
    HttpServerLimits limits;
    limits.MaxHeaderBytes = 1024;
    limits.MaxBodyBytes = 2048;
    limits.MaxRequestBytes = 3000; // less than head and body at their limits
    limits.MaxChunkExtensionBytes = 64;
    limits.MaxTrailerBytes = 128;
    return limits;
}

const std::string kChunkedHead = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk extension of exactly `bytes` bytes: ";x=" and a token.
std::string Extension(std::size_t bytes) {
    return ";x=" + std::string(bytes - 3, 'e');
}

// A trailer section of exactly `bytes` bytes, each line "X-Tn: ttt...\r\n", ended by the empty line.
std::string Trailers(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) {
        const std::string name = "X-T" + std::to_string(i) + ": ";
        const std::size_t left = bytes - out.size();
        out += name + std::string(left >= name.size() + 3 + 40 ? 40 : left - name.size() - 2, 't') + "\r\n";
    }
    return out + "\r\n";
}

// A POST of exactly `total` bytes with a body of `body` bytes, the head filled up to make the size.
std::string PostOfSize(std::size_t total, std::size_t body) {
    const std::string start = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body) + "\r\nX: ";
    return start + std::string(total - body - start.size() - 4, 'h') + "\r\n\r\n" + std::string(body, 'b');
}

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

struct Row {
    const char* name;
    std::string bytes;
    Status expected;
    // For a complete request: what the handler would see.
    std::string method = {}, target = {}, origin = {}, referer = {};
    // Where reading the bytes one at a time ends otherwise than reading them whole.
    std::optional<Status> inPieces = {};
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

Row Served(const char* name, std::string bytes, std::string method, std::string target, std::string origin = {},
           std::string referer = {}) {
    return {name, std::move(bytes), Status::Complete, std::move(method), std::move(target), std::move(origin),
            std::move(referer)};
}

Row Refused(const char* name, std::string bytes) {
    return {name, std::move(bytes), Status::Refused};
}

Row Waiting(const char* name, std::string bytes) {
    return {name, std::move(bytes), Status::NeedMore};
}

class RequestReaderTable : public testing::TestWithParam<Row> {
protected:
    HttpServerLimits limits_ = TableLimits();
};

TEST_P(RequestReaderTable, WholeAndBytewise) {
    const Row& row = GetParam();
    HttpRequestReader whole(limits_);
    EXPECT_EQ(whole.feed(row.bytes), row.expected) << "fed whole";
    HttpRequestReader bytewise(limits_);
    Status status = Status::NeedMore;
    for (char c : row.bytes)
        status = bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(status, row.inPieces.value_or(row.expected)) << "fed one byte at a time";
    for (const HttpRequestReader* reader : {&whole, &bytewise}) {
        if (row.expected != Status::Complete)
            continue;
        EXPECT_EQ(reader->request().Method, row.method);
        EXPECT_EQ(reader->request().Target, row.target);
        EXPECT_EQ(reader->request().Origin, row.origin);
        EXPECT_EQ(reader->request().Referer, row.referer);
    }
    // Nothing is kept once the reader has decided.
    for (const HttpRequestReader* reader : {&whole, &bytewise}) {
        if (reader->status() != Status::NeedMore) {
            EXPECT_EQ(reader->bufferedBytes(), 0u);
        }
    }
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Methods, RequestReaderTable,
    testing::Values(Served("Get", "GET /?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/?q=1"),
                    Served("GetLowerCaseAsReceived", "get /favicon.ico HTTP/1.0\r\n\r\n", "get", "/favicon.ico"),
                    Served("Head", "HEAD /?q=h HTTP/1.1\r\n\r\n", "HEAD", "/?q=h"),
                    Served("PostMixedCase", "PoSt /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "PoSt", "/p"),
                    Served("PostWithoutBody", "POST / HTTP/1.1\r\n\r\n", "POST", "/"),
                    Refused("Put", "PUT /?q=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
                    Refused("Delete", "DELETE / HTTP/1.1\r\n\r\n"),
                    Refused("Options", "OPTIONS * HTTP/1.1\r\n\r\n"),
                    Refused("Connect", "CONNECT example.org:443 HTTP/1.1\r\n\r\n"),
                    Refused("StartsLikeGet", "GETS / HTTP/1.1\r\n\r\n"),
                    Refused("EmptyMethod", " / HTTP/1.1\r\n\r\n")),
    RowName);

INSTANTIATE_TEST_SUITE_P(
    StartLineAndHead, RequestReaderTable,
    testing::Values(
        Served("OriginAndRefererAnyCase",
               "GET / HTTP/1.1\r\norigin: https://a.example\r\nREFERER: https://a.example/p?x=1\r\n\r\n", "GET", "/",
               "https://a.example", "https://a.example/p?x=1"),
        Served("FirstOriginCounts", "GET / HTTP/1.1\r\nOrigin: https://a\r\nOrigin: https://b\r\n\r\n", "GET", "/",
               "https://a"),
        Served("AnythingAfterTheRequestIgnored", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "GET", "/a"),
        Served("HeadJustUnderItsLimit", "GET / HTTP/1.1\r\nX: " + std::string(990, 'h') + "\r\n\r\n", "GET", "/"),
        Refused("HeadOverItsLimit", "GET / HTTP/1.1\r\nX: " + std::string(1024, 'h') + "\r\n\r\n"),
        Refused("RequestLineWithoutBlank", "GET\r\n\r\n"), Refused("NoVersion", "GET /\r\n\r\n"),
        Refused("VersionTwo", "GET / HTTP/2.0\r\n\r\n"), Refused("VersionZeroNine", "GET / HTTP/0.9\r\n\r\n"),
        // Read whole, the start line's end is wrong at once; in pieces, the head is only looked at
        // once a CRLF CRLF ends it, which never comes: the connection's limits end it.
        [] {
            Row row = Refused("BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\n");
            row.inPieces = Status::NeedMore;
            return row;
        }(),
        Served("ObsFoldedField", "GET / HTTP/1.1\r\nX-Long: a\r\n b\r\n\r\n", "GET", "/"),
        Refused("BlankBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"),
        Refused("ControlByteInTarget", "GET /a\x01 HTTP/1.1\r\n\r\n"s),
        Refused("ByteZeroInField", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s),
        Refused("BinaryNoise", "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n"s),
        Waiting("HeadNotFinished", "GET /?q=1 HTTP/1.1\r\nHost: x\r\n"), Waiting("Nothing", "")),
    RowName);

INSTANTIATE_TEST_SUITE_P(
    BodyAndRequestSize, RequestReaderTable,
    testing::Values(
        Served("BodyAtItsLimit", "POST / HTTP/1.1\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'b'), "POST",
               "/"),
        Refused("BodyOverItsLimit", "POST / HTTP/1.1\r\nContent-Length: 2049\r\n\r\n" + std::string(2049, 'b')),
        Refused("ChunkedBodyOverItsLimit", kChunkedHead + "801\r\n" + std::string(2049, 'c') + "\r\n0\r\n\r\n"),
        Refused("ChunksTogetherOverTheBodyLimit",
                kChunkedHead + Repeat("400\r\n" + std::string(1024, 'c') + "\r\n", 2) + "1\r\nx\r\n0\r\n\r\n"),
        // Head and body each within their own limit, the whole at or past the request's.
        Served("RequestAtItsLimit", PostOfSize(3000, 2048), "POST", "/"),
        Refused("RequestOverItsLimit", PostOfSize(3001, 2048)),
        Refused("ChunkFramingOverTheRequestLimit", kChunkedHead + Repeat("01\r\nx\r\n", 600) + "0\r\n\r\n"),
        Waiting("BodyNotFinished", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")),
    RowName);

INSTANTIATE_TEST_SUITE_P(
    ChunkExtensionsAndTrailers, RequestReaderTable,
    testing::Values(
        Served("Chunked", kChunkedHead + "3\r\nabc\r\n0\r\n\r\n", "POST", "/c"),
        Served("ExtensionWithValue", kChunkedHead + "3;name=value\r\nabc\r\n0\r\n\r\n", "POST", "/c"),
        Served("ExtensionQuoted", kChunkedHead + "3;n=\"a b;c\"\r\nabc\r\n0\r\n\r\n", "POST", "/c"),
        Served("ExtensionAtItsCap", kChunkedHead + "3" + Extension(64) + "\r\nabc\r\n0\r\n\r\n", "POST", "/c"),
        Refused("ExtensionOverItsCap", kChunkedHead + "3" + Extension(65) + "\r\nabc\r\n0\r\n\r\n"),
        Served("LastChunkExtensionAtItsCap", kChunkedHead + "0" + Extension(64) + "\r\n\r\n", "POST", "/c"),
        Refused("LastChunkExtensionOverItsCap", kChunkedHead + "0" + Extension(65) + "\r\n\r\n"),
        Refused("ExtensionNeverEnded", kChunkedHead + "3" + Extension(1000)),
        Refused("ExtensionWithoutName", kChunkedHead + "3;\r\nabc\r\n0\r\n\r\n"),
        Served("TrailersAtTheirCap", kChunkedHead + "1\r\na\r\n0\r\n" + Trailers(128), "POST", "/c"),
        Refused("TrailersOverTheirCap", kChunkedHead + "1\r\na\r\n0\r\n" + Trailers(129)),
        Refused("TrailersNeverEnded", kChunkedHead + "1\r\na\r\n0\r\n" + Repeat("X-T: " + std::string(40, 't') + "\r\n", 5)),
        Served("TrailersDoNotSetTheOrigin", kChunkedHead + "1\r\na\r\n0\r\nOrigin: https://t\r\n\r\n", "POST", "/c"),
        Served("SizeInUpperCaseHex", kChunkedHead + "A\r\n0123456789\r\n0\r\n\r\n", "POST", "/c"),
        Refused("SizeNotHex", kChunkedHead + "zz\r\nabc\r\n0\r\n\r\n"),
        Refused("ChunkLongerThanItsSize", kChunkedHead + "3\r\nabcd\r\n0\r\n\r\n"),
        Refused("SizeOverflows", kChunkedHead + "fffffffffffffffff\r\n"),
        // Only CRLF ends a line: what follows a bare LF still belongs to the open line.
        Refused("BareLineFeedKeepsTheLastChunkLineOpen", kChunkedHead + "0;x\n\r\nabc\r\n" + std::string(200, 'j')),
        // A quoted extension may not hold a line break; the parser would wait past the line.
        Refused("QuotedExtensionRunningPastItsLine", kChunkedHead + "3;n=\"abc\r\nabc\r\n0\r\n\r\n"),
        Refused("QuotedLastExtensionRunningPastItsLine", kChunkedHead + "0;n=\"abc\r\n\r\n"),
        Waiting("LastChunkWithoutEmptyLine", kChunkedHead + "3\r\nabc\r\n0\r\n")),
    RowName);

// Requests whose length a front end and this server could read differently.
INSTANTIATE_TEST_SUITE_P(
    SmugglingForms, RequestReaderTable,
    testing::Values(
        Refused("ContentLengthAndChunked",
                "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
        Refused("ChunkedAndContentLength",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
        Refused("TwoDifferentContentLengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
        Refused("ContentLengthList", "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabcd"),
        Refused("NegativeContentLength", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
        Refused("ContentLengthNotANumber", "POST / HTTP/1.1\r\nContent-Length: 3a\r\n\r\nabc"),
        Refused("ContentLengthOverflows", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
        // Without chunked last there is no body: the head is the whole request, and what follows
        // is never read, as a connection carries one request.
        Served("ChunkedNotLastMeansNoBody",
               "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "POST", "/"),
        Refused("ChunkedTwice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "3\r\nabc\r\n0\r\n\r\n"),
        Served("ObsFoldedTransferEncodingStillOneRequest",
               "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "POST", "/"),
        Refused("BlankBeforeColonInTransferEncoding",
                "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
        Refused("ChunkSizeWithBareLineFeed", kChunkedHead + "3\nabc\r\n0\r\n\r\n")),
    RowName);

TEST(RequestReader, KeepsNoMoreThanTheOpenLineWhileWaiting) {
    const HttpServerLimits limits; // the defaults
    HttpRequestReader reader(limits);
    // A whole head read from the caller's bytes: nothing of it is kept.
    EXPECT_EQ(reader.feed(kChunkedHead), Status::NeedMore);
    EXPECT_EQ(reader.bufferedBytes(), 0u);
    // A chunk's line up to its cap waits whole; a byte past the cap ends the request.
    const std::string line = "1" + Extension(limits.MaxChunkExtensionBytes);
    EXPECT_EQ(reader.feed(line), Status::NeedMore);
    EXPECT_EQ(reader.bufferedBytes(), line.size());
    EXPECT_EQ(reader.feed(std::string(20, 'e')), Status::Refused);
    EXPECT_EQ(reader.bufferedBytes(), 0u);
    EXPECT_EQ(reader.room(), 0u);
}

TEST(RequestReader, TakesNoByteBeyondTheRequestLimit) {
    HttpServerLimits limits = TableLimits();
    HttpRequestReader reader(limits);
    EXPECT_EQ(reader.room(), 3000u);
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 2000\r\n\r\n";
    EXPECT_EQ(reader.feed(head), Status::NeedMore);
    EXPECT_EQ(reader.room(), 3000u - head.size());
    // A complete request followed by more: complete, and the rest never looked at.
    EXPECT_EQ(reader.feed(std::string(2000, 'b') + "PUT"), Status::Complete);
    EXPECT_EQ(reader.room(), 0u);
    EXPECT_EQ(reader.feed("more"), Status::Complete);
}

TEST(RequestReader, ResetStartsAFreshRequest) {
    HttpServerLimits limits = TableLimits();
    HttpRequestReader reader(limits);
    EXPECT_EQ(reader.feed("PUT / HTTP/1.1\r\n\r\n"), Status::Refused);
    reader.reset();
    EXPECT_EQ(reader.feed("GET /again HTTP/1.1\r\n\r\n"), Status::Complete);
    EXPECT_EQ(reader.request().Target, "/again");
}

} // namespace
