// Fuzzes the endpoint's request reader with small limits, so every limit is within reach. The
// first byte picks how the rest is cut into pieces as a socket might deliver it; the same bytes
// are also read whole. Checked: a waiting reader keeps no more than its caps allow, a complete
// request has a served method and is the same request however the bytes came, and nothing is
// kept once the reader has decided.
#include "net/HttpRequestReader.h"
#include "text/AsciiCase.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

HttpServerLimits FuzzLimits() {
    HttpServerLimits limits;
    limits.MaxHeaderBytes = 512;
    limits.MaxBodyBytes = 1024;
    limits.MaxRequestBytes = 1536;
    limits.MaxChunkExtensionBytes = 48;
    limits.MaxTrailerBytes = 96;
    return limits;
}

void Check(bool condition) {
    if (!condition)
        std::abort();
}

void CheckState(const HttpRequestReader& reader, const HttpServerLimits& limits) {
    switch (reader.status()) {
    case HttpRequestReader::Status::NeedMore:
        Check(reader.bufferedBytes() <=
              std::max(limits.MaxHeaderBytes, 2 + 16 + limits.MaxChunkExtensionBytes + 2 + limits.MaxTrailerBytes + 4));
        break;
    case HttpRequestReader::Status::Complete: {
        const std::string_view method = reader.request().Method;
        Check(EqualsIgnoringAsciiCase(method, "GET") || EqualsIgnoringAsciiCase(method, "POST") ||
              EqualsIgnoringAsciiCase(method, "HEAD"));
        Check(reader.bufferedBytes() == 0);
        break;
    }
    case HttpRequestReader::Status::Refused:
        Check(reader.bufferedBytes() == 0);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const HttpServerLimits limits = FuzzLimits();
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    HttpRequestReader whole(limits);
    whole.feed(bytes);
    CheckState(whole, limits);

    HttpRequestReader pieces(limits);
    for (std::size_t at = 0; at < bytes.size() && pieces.status() == HttpRequestReader::Status::NeedMore;
         at += piece) {
        pieces.feed(bytes.substr(at, piece));
        CheckState(pieces, limits);
    }
    if (whole.status() == HttpRequestReader::Status::Complete &&
        pieces.status() == HttpRequestReader::Status::Complete) {
        Check(whole.request().Method == pieces.request().Method);
        Check(whole.request().Target == pieces.request().Target);
        Check(whole.request().Origin == pieces.request().Origin);
        Check(whole.request().Referer == pieces.request().Referer);
    }
    return 0;
}
