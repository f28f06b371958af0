/*
 * Escapes text byte by byte for a JavaScript string literal: printable ASCII passes through, quote
 * and backslash get a backslash, and every other byte becomes a hex escape.
 */
#include "app/JsString.h"

std::string EscapeJsString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}
