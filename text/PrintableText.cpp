/*
 * Cuts the text to maxBytes bytes, then keeps printable ASCII, doubles each backslash and writes
 * every other byte as \xNN.
 */
#include "text/PrintableText.h"

namespace Text {

std::string printableText(std::string_view text, std::size_t maxBytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string_view shown = text.substr(0, maxBytes);
    std::string out;
    out.reserve(shown.size());
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        // Doubling the backslash keeps a real backslash from reading as the start of an escape.
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

} // namespace Text
