/*
 * Splits a request target's query at ampersands and decodes each piece, then finds a piece by the
 * name before its first equals sign. decodeQueryParams keeps every piece in order as a decoded
 * "name=value" string, empty ones included, and paramValue searches that list.
 */
#include "http/QueryString.h"

#include "text/AsciiCase.h"

#include <algorithm>
#include <string_view>

namespace Http {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "+" is a blank; "%" takes the two characters after it as the byte they give. A byte 0 or a
// "%" without two hex digits after it gives nothing, and swallows what it took (up to two).
std::string decodePiece(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else {
            const int hi = i + 1 < piece.size() ? hexDigit(piece[i + 1]) : -1;
            const int lo = i + 2 < piece.size() ? hexDigit(piece[i + 2]) : -1;
            // Only %00 fails the (hi | lo) test: %41 gives "A", %00 gives nothing.
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0)
                out += static_cast<char>(hi * 16 + lo);
            // Skips no more than what is there: for "a%4" at index 1 it adds 1, not 2, so the loop
            // ends without reading past the end.
            i += std::min<std::size_t>(2, piece.size() - 1 - i);
        }
    }
    return out;
}

} // namespace

std::vector<std::string> decodeQueryParams(const std::string& target) {
    std::vector<std::string> params;
    const std::size_t mark = target.find('?');
    // No "?" or a "?" at the very end yields no pieces, while "x?a&&b" yields three, the middle
    // one empty.
    if (mark == std::string::npos || mark + 1 == target.size())
        return params;
    const std::string_view query = std::string_view(target).substr(mark + 1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = query.find('&', start);
        // With amp at npos, amp - start wraps to a huge count and substr takes the rest of the
        // query.
        params.push_back(decodePiece(query.substr(start, amp - start)));
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return params;
}

std::string paramValue(const std::vector<std::string>& params, const std::string& name) {
    for (const std::string& entry : params) {
        const std::size_t eq = entry.find('=');
        // A piece without "=" never matches, and "Key=" gives an empty string just as no match
        // does.
        if (eq != std::string::npos &&
            Text::equalsIgnoringAsciiCase(std::string_view(entry).substr(0, eq), name))
            return entry.substr(eq + 1);
    }
    return {};
}

} // namespace Http
