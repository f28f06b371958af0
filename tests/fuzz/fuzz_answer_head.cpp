// Fuzzes the answer-head reader: any bytes, whole or in two pieces, either give a head, "not yet"
// or HttpClientError, without reading past their end. A head read is consistent: its length lies
// within the bytes, its status has three digits, its normal form is read again as the same
// head, and the same bytes read in two pieces give the same answer. (Three digits make a status,
// also "004": what such a status means is the caller's to judge.)
#include "net/ResponseHeadReader.h"
#include "net/HttpClientErrors.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kHeadLimit = 4096;
constexpr std::size_t kBodyLimit = 1 << 20;

// The head, or nothing for "not yet"; error set when the reader raised.
std::optional<Net::ResponseHead> readAll(std::string_view data, std::size_t split, bool& error) {
    Net::ResponseHeadReader reader(kHeadLimit, kBodyLimit);
    error = false;
    try {
        if (split < data.size())
            if (auto head = reader.read(data.substr(0, split)))
                return head;
        return reader.read(data);
    } catch (const Net::HttpClientError&) {
        error = true;
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    bool wholeError = false, piecesError = false;
    const std::optional<Net::ResponseHead> whole = readAll(data, size, wholeError);
    const std::optional<Net::ResponseHead> pieces = readAll(data, size / 2, piecesError);
    // A head found early in the first piece is the same head; an error may come sooner only when
    // the first piece alone was already too large, which whole data then is too.
    if (whole.has_value() != pieces.has_value() || wholeError != piecesError)
        std::abort();
    if (!whole)
        return 0;
    if (whole->length == 0 || whole->length > size || whole->length != pieces->length)
        std::abort();
    if (whole->status < 0 || whole->status > 999 || whole->status != pieces->status)
        std::abort();
    if (whole->statusLine.size() > whole->length)
        std::abort();
    // The normal form is a fixed point: read again, it gives the same status and fields.
    Net::ResponseHeadReader again(2 * kHeadLimit + 2, kBodyLimit);
    try {
        const std::optional<Net::ResponseHead> normal = again.read(whole->normalText);
        if (!normal || normal->status != whole->status || normal->fields != whole->fields)
            std::abort();
    } catch (const Net::HttpClientError&) {
        std::abort();
    }
    return 0;
}
