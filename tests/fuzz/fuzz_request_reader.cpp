// Fuzzes the endpoint's request reader with small limits, so every limit is within reach. The
// first byte picks how the rest is cut into pieces as a socket might deliver it; the same bytes
// are also read whole. Checked: a waiting reader keeps no more than its caps allow, a complete
// request has a served method and is the same request however the bytes came, and nothing is
// kept once the reader has decided.
#include "http/RequestReader.h"
#include "text/AsciiCase.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

Http::ServerLimits fuzzLimits() {
    Http::ServerLimits limits;
    limits.maxHeaderBytes = 512;
    limits.maxBodyBytes = 1024;
    limits.maxRequestBytes = 1536;
    limits.maxChunkExtensionBytes = 48;
    limits.maxTrailerBytes = 96;
    return limits;
}

void check(bool condition) {
    if (!condition)
        std::abort();
}

void checkState(const Http::RequestReader& reader, const Http::ServerLimits& limits) {
    switch (reader.status()) {
    case Http::RequestReader::Status::NeedMore:
        check(reader.bufferedBytes() <=
              std::max(limits.maxHeaderBytes,
                       2 + 16 + limits.maxChunkExtensionBytes + 2 + limits.maxTrailerBytes + 4));
        break;
    case Http::RequestReader::Status::Complete: {
        const std::string_view method = reader.request().method;
        check(Text::equalsIgnoringAsciiCase(method, "GET") || Text::equalsIgnoringAsciiCase(method, "POST") ||
              Text::equalsIgnoringAsciiCase(method, "HEAD"));
        check(reader.bufferedBytes() == 0);
        break;
    }
    case Http::RequestReader::Status::Refused:
        check(reader.bufferedBytes() == 0);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const Http::ServerLimits limits = fuzzLimits();
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    Http::RequestReader whole(limits);
    whole.feed(bytes);
    checkState(whole, limits);

    Http::RequestReader pieces(limits);
    for (std::size_t at = 0; at < bytes.size() && pieces.status() == Http::RequestReader::Status::NeedMore;
         at += piece) {
        pieces.feed(bytes.substr(at, piece));
        checkState(pieces, limits);
    }
    if (whole.status() == Http::RequestReader::Status::Complete &&
        pieces.status() == Http::RequestReader::Status::Complete) {
        check(whole.request().method == pieces.request().method);
        check(whole.request().target == pieces.request().target);
        check(whole.request().origin == pieces.request().origin);
        check(whole.request().referer == pieces.request().referer);
    }
    return 0;
}
