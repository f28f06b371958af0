// The request reader on its own: bytes in, a request or a refusal out, every limit tried at its
// edge. Each row is read twice, whole and one byte at a time, and both must end the same.
#include "http/RequestReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::string_literals;
using Status = Http::RequestReader::Status;

namespace {

// Small enough that each limit is easy to reach, in the proportions of the defaults.
Http::ServerLimits tableLimits() {
    Http::ServerLimits limits;
    limits.maxHeaderBytes = 1024;
    limits.maxBodyBytes = 2048;
    limits.maxRequestBytes = 3000; // less than head and body at their limits
    limits.maxChunkExtensionBytes = 64;
    limits.maxTrailerBytes = 128;
    return limits;
}

const std::string kChunkedHead = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk extension of exactly `bytes` bytes: ";x=" and a token.
std::string extension(std::size_t bytes) {
    return ";x=" + std::string(bytes - 3, 'e');
}

// A trailer section of exactly `bytes` bytes, each line "X-Tn: ttt...\r\n", ended by the empty line.
std::string trailers(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) {
        const std::string name = "X-T" + std::to_string(i) + ": ";
        const std::size_t left = bytes - out.size();
        out += name + std::string(left >= name.size() + 3 + 40 ? 40 : left - name.size() - 2, 't') + "\r\n";
    }
    return out + "\r\n";
}

// A POST of exactly `total` bytes with a body of `body` bytes, the head filled up to make the size.
std::string postOfSize(std::size_t total, std::size_t body) {
    const std::string start = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body) + "\r\nX: ";
    return start + std::string(total - body - start.size() - 4, 'h') + "\r\n\r\n" + std::string(body, 'b');
}

std::string repeat(const std::string& piece, int times) {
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

Row served(const char* name, std::string bytes, std::string method, std::string target,
           std::string origin = {}, std::string referer = {}) {
    return {name, std::move(bytes), Status::Complete, std::move(method), std::move(target), std::move(origin),
            std::move(referer)};
}

Row refused(const char* name, std::string bytes) {
    return {name, std::move(bytes), Status::Refused};
}

Row waiting(const char* name, std::string bytes) {
    return {name, std::move(bytes), Status::NeedMore};
}

class RequestReaderTable : public testing::TestWithParam<Row> {
protected:
    Http::ServerLimits limits_ = tableLimits();
};

TEST_P(RequestReaderTable, WholeAndBytewise) {
    const Row& row = GetParam();
    Http::RequestReader whole(limits_);
    EXPECT_EQ(whole.feed(row.bytes), row.expected) << "fed whole";
    Http::RequestReader bytewise(limits_);
    Status status = Status::NeedMore;
    for (char c : row.bytes)
        status = bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(status, row.inPieces.value_or(row.expected)) << "fed one byte at a time";
    for (const Http::RequestReader* reader : {&whole, &bytewise}) {
        if (row.expected != Status::Complete)
            continue;
        EXPECT_EQ(reader->request().method, row.method);
        EXPECT_EQ(reader->request().target, row.target);
        EXPECT_EQ(reader->request().origin, row.origin);
        EXPECT_EQ(reader->request().referer, row.referer);
    }
    // Nothing is kept once the reader has decided.
    for (const Http::RequestReader* reader : {&whole, &bytewise}) {
        if (reader->status() != Status::NeedMore) {
            EXPECT_EQ(reader->bufferedBytes(), 0u);
        }
    }
}

std::string rowName(const testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Methods, RequestReaderTable,
    testing::Values(
        served("Get", "GET /?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/?q=1"),
        served("GetLowerCaseAsReceived", "get /favicon.ico HTTP/1.0\r\n\r\n", "get", "/favicon.ico"),
        served("Head", "HEAD /?q=h HTTP/1.1\r\n\r\n", "HEAD", "/?q=h"),
        served("PostMixedCase", "PoSt /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "PoSt", "/p"),
        served("PostWithoutBody", "POST / HTTP/1.1\r\n\r\n", "POST", "/"),
        refused("Put", "PUT /?q=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
        refused("Delete", "DELETE / HTTP/1.1\r\n\r\n"), refused("Options", "OPTIONS * HTTP/1.1\r\n\r\n"),
        refused("Connect", "CONNECT example.org:443 HTTP/1.1\r\n\r\n"),
        refused("StartsLikeGet", "GETS / HTTP/1.1\r\n\r\n"), refused("EmptyMethod", " / HTTP/1.1\r\n\r\n")),
    rowName);

INSTANTIATE_TEST_SUITE_P(
    StartLineAndHead, RequestReaderTable,
    testing::Values(
        served("OriginAndRefererAnyCase",
               "GET / HTTP/1.1\r\norigin: https://a.example\r\nREFERER: https://a.example/p?x=1\r\n\r\n",
               "GET", "/", "https://a.example", "https://a.example/p?x=1"),
        served("FirstOriginCounts", "GET / HTTP/1.1\r\nOrigin: https://a\r\nOrigin: https://b\r\n\r\n", "GET",
               "/", "https://a"),
        served("AnythingAfterTheRequestIgnored", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "GET",
               "/a"),
        served("HeadJustUnderItsLimit", "GET / HTTP/1.1\r\nX: " + std::string(990, 'h') + "\r\n\r\n", "GET",
               "/"),
        refused("HeadOverItsLimit", "GET / HTTP/1.1\r\nX: " + std::string(1024, 'h') + "\r\n\r\n"),
        refused("RequestLineWithoutBlank", "GET\r\n\r\n"), refused("NoVersion", "GET /\r\n\r\n"),
        refused("VersionTwo", "GET / HTTP/2.0\r\n\r\n"), refused("VersionZeroNine", "GET / HTTP/0.9\r\n\r\n"),
        // Read whole, the start line's end is wrong at once; in pieces, the head is only looked at
        // once a CRLF CRLF ends it, which never comes: the connection's limits end it.
        [] {
            Row row = refused("BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\n");
            row.inPieces = Status::NeedMore;
            return row;
        }(),
        served("ObsFoldedField", "GET / HTTP/1.1\r\nX-Long: a\r\n b\r\n\r\n", "GET", "/"),
        refused("BlankBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"),
        refused("ControlByteInTarget", "GET /a\x01 HTTP/1.1\r\n\r\n"s),
        refused("ByteZeroInField", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s),
        refused("BinaryNoise", "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n"s),
        waiting("HeadNotFinished", "GET /?q=1 HTTP/1.1\r\nHost: x\r\n"), waiting("Nothing", "")),
    rowName);

INSTANTIATE_TEST_SUITE_P(
    BodyAndRequestSize, RequestReaderTable,
    testing::Values(
        served("BodyAtItsLimit", "POST / HTTP/1.1\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'b'),
               "POST", "/"),
        refused("BodyOverItsLimit",
                "POST / HTTP/1.1\r\nContent-Length: 2049\r\n\r\n" + std::string(2049, 'b')),
        refused("ChunkedBodyOverItsLimit",
                kChunkedHead + "801\r\n" + std::string(2049, 'c') + "\r\n0\r\n\r\n"),
        refused("ChunksTogetherOverTheBodyLimit", kChunkedHead +
                                                      repeat("400\r\n" + std::string(1024, 'c') + "\r\n", 2) +
                                                      "1\r\nx\r\n0\r\n\r\n"),
        // Head and body each within their own limit, the whole at or past the request's.
        served("RequestAtItsLimit", postOfSize(3000, 2048), "POST", "/"),
        refused("RequestOverItsLimit", postOfSize(3001, 2048)),
        refused("ChunkFramingOverTheRequestLimit", kChunkedHead + repeat("01\r\nx\r\n", 600) + "0\r\n\r\n"),
        waiting("BodyNotFinished", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")),
    rowName);

INSTANTIATE_TEST_SUITE_P(
    ChunkExtensionsAndTrailers, RequestReaderTable,
    testing::Values(
        served("Chunked", kChunkedHead + "3\r\nabc\r\n0\r\n\r\n", "POST", "/c"),
        served("ExtensionWithValue", kChunkedHead + "3;name=value\r\nabc\r\n0\r\n\r\n", "POST", "/c"),
        served("ExtensionQuoted", kChunkedHead + "3;n=\"a b;c\"\r\nabc\r\n0\r\n\r\n", "POST", "/c"),
        served("ExtensionAtItsCap", kChunkedHead + "3" + extension(64) + "\r\nabc\r\n0\r\n\r\n", "POST",
               "/c"),
        refused("ExtensionOverItsCap", kChunkedHead + "3" + extension(65) + "\r\nabc\r\n0\r\n\r\n"),
        served("LastChunkExtensionAtItsCap", kChunkedHead + "0" + extension(64) + "\r\n\r\n", "POST", "/c"),
        refused("LastChunkExtensionOverItsCap", kChunkedHead + "0" + extension(65) + "\r\n\r\n"),
        refused("ExtensionNeverEnded", kChunkedHead + "3" + extension(1000)),
        refused("ExtensionWithoutName", kChunkedHead + "3;\r\nabc\r\n0\r\n\r\n"),
        served("TrailersAtTheirCap", kChunkedHead + "1\r\na\r\n0\r\n" + trailers(128), "POST", "/c"),
        refused("TrailersOverTheirCap", kChunkedHead + "1\r\na\r\n0\r\n" + trailers(129)),
        refused("TrailersNeverEnded",
                kChunkedHead + "1\r\na\r\n0\r\n" + repeat("X-T: " + std::string(40, 't') + "\r\n", 5)),
        served("TrailersDoNotSetTheOrigin", kChunkedHead + "1\r\na\r\n0\r\nOrigin: https://t\r\n\r\n", "POST",
               "/c"),
        served("SizeInUpperCaseHex", kChunkedHead + "A\r\n0123456789\r\n0\r\n\r\n", "POST", "/c"),
        refused("SizeNotHex", kChunkedHead + "zz\r\nabc\r\n0\r\n\r\n"),
        refused("ChunkLongerThanItsSize", kChunkedHead + "3\r\nabcd\r\n0\r\n\r\n"),
        refused("SizeOverflows", kChunkedHead + "fffffffffffffffff\r\n"),
        // Only CRLF ends a line: what follows a bare LF still belongs to the open line.
        refused("BareLineFeedKeepsTheLastChunkLineOpen",
                kChunkedHead + "0;x\n\r\nabc\r\n" + std::string(200, 'j')),
        // A quoted extension may not hold a line break; the parser would wait past the line.
        refused("QuotedExtensionRunningPastItsLine", kChunkedHead + "3;n=\"abc\r\nabc\r\n0\r\n\r\n"),
        refused("QuotedLastExtensionRunningPastItsLine", kChunkedHead + "0;n=\"abc\r\n\r\n"),
        waiting("LastChunkWithoutEmptyLine", kChunkedHead + "3\r\nabc\r\n0\r\n")),
    rowName);

// Requests whose length a front end and this server could read differently.
INSTANTIATE_TEST_SUITE_P(
    SmugglingForms, RequestReaderTable,
    testing::Values(
        refused("ContentLengthAndChunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: "
                                           "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
        refused("ChunkedAndContentLength", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: "
                                           "3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
        refused("TwoDifferentContentLengths",
                "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
        refused("ContentLengthList", "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabcd"),
        refused("NegativeContentLength", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
        refused("ContentLengthNotANumber", "POST / HTTP/1.1\r\nContent-Length: 3a\r\n\r\nabc"),
        refused("ContentLengthOverflows",
                "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
        // Without chunked last there is no body: the head is the whole request, and what follows
        // is never read, as a connection carries one request.
        served("ChunkedNotLastMeansNoBody",
               "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "POST",
               "/"),
        refused("ChunkedTwice",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabc\r\n0\r\n\r\n"),
        served("ObsFoldedTransferEncodingStillOneRequest",
               "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "POST", "/"),
        refused("BlankBeforeColonInTransferEncoding",
                "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
        refused("ChunkSizeWithBareLineFeed", kChunkedHead + "3\nabc\r\n0\r\n\r\n")),
    rowName);

TEST(RequestReader, KeepsNoMoreThanTheOpenLineWhileWaiting) {
    const Http::ServerLimits limits; // the defaults
    Http::RequestReader reader(limits);
    // A whole head read from the caller's bytes: nothing of it is kept.
    EXPECT_EQ(reader.feed(kChunkedHead), Status::NeedMore);
    EXPECT_EQ(reader.bufferedBytes(), 0u);
    // A chunk's line up to its cap waits whole; a byte past the cap ends the request.
    const std::string line = "1" + extension(limits.maxChunkExtensionBytes);
    EXPECT_EQ(reader.feed(line), Status::NeedMore);
    EXPECT_EQ(reader.bufferedBytes(), line.size());
    EXPECT_EQ(reader.feed(std::string(20, 'e')), Status::Refused);
    EXPECT_EQ(reader.bufferedBytes(), 0u);
    EXPECT_EQ(reader.room(), 0u);
}

TEST(RequestReader, TakesNoByteBeyondTheRequestLimit) {
    Http::ServerLimits limits = tableLimits();
    Http::RequestReader reader(limits);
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
    Http::ServerLimits limits = tableLimits();
    Http::RequestReader reader(limits);
    EXPECT_EQ(reader.feed("PUT / HTTP/1.1\r\n\r\n"), Status::Refused);
    reader.reset();
    EXPECT_EQ(reader.feed("GET /again HTTP/1.1\r\n\r\n"), Status::Complete);
    EXPECT_EQ(reader.request().target, "/again");
}

} // namespace
