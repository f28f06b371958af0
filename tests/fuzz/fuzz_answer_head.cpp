// Fuzzes the answer-head reader: any bytes, whole or in two pieces, either give a head, "not yet"
// or HttpClientError, without reading past their end. A head read is consistent: its length lies
// within the bytes, its status has three digits, its normal form is read again as the same
// head, and the same bytes read in two pieces give the same answer. (Three digits make a status,
// also "004": what such a status means is the caller's to judge.)
#include "net/AnswerHeadReader.h"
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
std::optional<AnswerHead> ReadAll(std::string_view data, std::size_t split, bool& error) {
    AnswerHeadReader reader(kHeadLimit, kBodyLimit);
    error = false;
    try {
        if (split < data.size())
            if (auto head = reader.Read(data.substr(0, split)))
                return head;
        return reader.Read(data);
    } catch (const HttpClientError&) {
        error = true;
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    bool whole_error = false, pieces_error = false;
    const std::optional<AnswerHead> whole = ReadAll(data, size, whole_error);
    const std::optional<AnswerHead> pieces = ReadAll(data, size / 2, pieces_error);
    // A head found early in the first piece is the same head; an error may come sooner only when
    // the first piece alone was already too large, which whole data then is too.
    if (whole.has_value() != pieces.has_value() || whole_error != pieces_error)
        std::abort();
    if (!whole)
        return 0;
    if (whole->Length == 0 || whole->Length > size || whole->Length != pieces->Length)
        std::abort();
    if (whole->Status < 0 || whole->Status > 999 || whole->Status != pieces->Status)
        std::abort();
    if (whole->StatusLine.size() > whole->Length)
        std::abort();
    // The normal form is a fixed point: read again, it gives the same status and fields.
    AnswerHeadReader again(2 * kHeadLimit + 2, kBodyLimit);
    try {
        const std::optional<AnswerHead> normal = again.Read(whole->NormalText);
        if (!normal || normal->Status != whole->Status || normal->Fields != whole->Fields)
            std::abort();
    } catch (const HttpClientError&) {
        std::abort();
    }
    return 0;
}
