/*
 * Checks whether bytes are well-formed UTF-8 and otherwise converts them byte by byte as
 * Windows-1252. isValidUtf8 reads each sequence's length from its lead byte, checks the
 * continuation bytes, then rejects overlong forms, surrogates and values past U+10FFFF.
 * utf8FromSettingsText returns valid text unchanged. Otherwise bytes 0x80 to 0x9F are looked up in
 * kHighControls, every other byte is used as its own code point, and appendUtf8 encodes the
 * result.
 */
#include "text/Windows1252.h"

#include <array>
#include <cstdint>

namespace Text {

namespace {
// Code points of the bytes 0x80..0x9F in Windows-1252.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Three bytes at most are enough, since every code point passed in here is below U+10000.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
} // namespace

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        char32_t c = 0;
        char32_t least = 0;
        // Leads 0xC0 and 0xC1 are refused because they could only start overlong two-byte forms.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, c = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, c = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, c = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i < static_cast<std::size_t>(length))
            return false;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3F);
        }
        // The least value catches longer overlong forms: E0 80 80 decodes to 0, below 0x800.
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::string utf8FromSettingsText(std::string_view text) {
    if (isValidUtf8(text))
        return std::string(text);
    std::string out;
    // Only an estimate; table entries take up to three bytes each.
    out.reserve(text.size() * 2);
    for (char byte : text) {
        const auto b = static_cast<std::uint8_t>(byte);
        // Byte 0xE9 becomes U+00E9, written as C3 A9.
        appendUtf8(out, b >= 0x80 && b <= 0x9F ? kHighControls[b - 0x80] : static_cast<char32_t>(b));
    }
    return out;
}

} // namespace Text
