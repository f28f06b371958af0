#include "rules/JsString.h"

#include <cstddef>
#include <cstdint>

namespace Rules {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnit(std::string& out, std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(unit >> shift) & 0xf];
}

// The code point of the well-formed UTF-8 sequence at the start of text and its length, or a
// length of 0 when it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
std::pair<std::uint32_t, std::size_t> decodeUtf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    std::uint32_t point;
    std::uint32_t lowest;
    if (lead >= 0xc2 && lead <= 0xdf) {
        // The lead byte fixes the length, its payload bits and the smallest code point that length
        // may carry; 0xc0, 0xc1 and 0xf5 upward never lead.
        length = 2, point = lead & 0x1f, lowest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, point = lead & 0x0f, lowest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, point = lead & 0x07, lowest = 0x10000;
    } else {
        return {0, 0};
    }
    if (text.size() < length)
        return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return {0, 0};
        point = point << 6 | (byte(i) & 0x3f);
    }
    // The lower bound rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800, so it
    // fails.
    if (point < lowest || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return {0, 0};
    return {point, length};
}

} // namespace

std::string escapeJsString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += text[i++];
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += text[i++];
        } else if (const auto [point, length] = decodeUtf8(text.substr(i)); length != 0) {
            if (point > 0xffff) {
                // For U+1F600, 0x1F600 - 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D =
                // 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
                appendUnit(out, 0xd800 + ((point - 0x10000) >> 10));
                appendUnit(out, 0xdc00 + ((point - 0x10000) & 0x3ff));
            } else {
                appendUnit(out, point);
            }
            i += length;
        } else {
            appendUnit(out, byte);
            ++i;
        }
    }
    return out;
}

} // namespace Rules
