/*
 * Encodes bytes as base64 text and decodes it again, with the lookup tables built at compile time.
 * encodeRun does the encoding: whole groups of three bytes go through pairTable, one lookup per 12
 * bits, and the one or two bytes left over are padded with "=". encodeBase64 calls it once per
 * 57-byte line and puts CR LF between lines, while encodeBase64NoBreaks calls it once for all the
 * data. decodeBase64 maps each byte through decodeTable, skips bytes outside the alphabet and
 * collects 6 bits per symbol until four symbols give three bytes.
 */
#include "text/Base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace Text {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t notInAlphabet = 255;
// 57 bytes are 19 whole groups of three, so only the last line can end in padding.
constexpr size_t bytesPerLine = 57; // 76 symbols

// Symbol value of every byte, 255 for the 192 bytes outside the alphabet ("=" and CR LF included).
constexpr std::array<std::uint8_t, 256> decodeTable = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(notInAlphabet);
    for (std::uint8_t i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}();

// Two symbols per 12 bits (in memory order), so each group of 3 bytes takes two lookups and one store.
constexpr std::array<std::uint16_t, 4096> pairTable = [] {
    std::array<std::uint16_t, 4096> t{};
    for (size_t i = 0; i < 4096; ++i) {
        // The high 6 bits of the index pick the first symbol and the low 6 bits the second, so
        // index 65 gives "BB".
        const auto first = static_cast<std::uint8_t>(alphabet[i >> 6]);
        const auto second = static_cast<std::uint8_t>(alphabet[i & 63]);
        // The byte order makes the first symbol land at the lower address when encodeRun copies
        // the value out with memcpy.
        if constexpr (std::endian::native == std::endian::little)
            t[i] = static_cast<std::uint16_t>(first | second << 8);
        else
            t[i] = static_cast<std::uint16_t>(first << 8 | second);
    }
    return t;
}();

// Encodes n bytes (any n) at out; returns the end of the written symbols.
char* encodeRun(const unsigned char* in, size_t n, char* out) {
    // Points past the last whole group: with n = 7 the loop covers six bytes and the switch
    // handles the seventh.
    const unsigned char* end = in + n - n % 3;
    for (; in != end; in += 3, out += 4) {
        // Packs 24 bits; v >> 12 gives the first two symbols and the low 12 bits the last two,
        // copied out as four chars.
        const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        const std::uint16_t pair[2] = {pairTable[v >> 12], pairTable[v & 0xFFF]};
        std::memcpy(out, pair, 4);
    }
    switch (n % 3) {
    case 1: {
        // A single byte fills 8 of 12 bits: 0xFF gives symbols 63 and 48, so the output is "/w==".
        const std::uint32_t v = std::uint32_t{in[0]} << 16;
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
        break;
    }
    case 2: {
        // Two bytes fill 16 of 18 bits, so the third symbol ends in two zero bits and one "="
        // follows.
        const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8;
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = alphabet[(v >> 6) & 63];
        *out++ = '=';
        break;
    }
    default:
        break;
    }
    return out;
}

} // namespace

std::string encodeBase64(std::string_view data) {
    const size_t n = data.size();
    if (n == 0)
        return {};
    // Four symbols per started group plus one CR LF per break: n = 58 gives 80 + 2 = 82
    // characters. The return for n = 0 keeps n - 1 from wrapping around.
    std::string out(4 * ((n + 2) / 3) + 2 * ((n - 1) / bytesPerLine), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    char* o = out.data();
    size_t done = 0;
    // The strict comparison leaves a final full line to the last call, so n = 114 writes one CR
    // LF, not two.
    for (; n - done > bytesPerLine; done += bytesPerLine) {
        o = encodeRun(in + done, bytesPerLine, o);
        *o++ = '\r';
        *o++ = '\n';
    }
    encodeRun(in + done, n - done, o);
    return out;
}

std::string encodeBase64NoBreaks(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    encodeRun(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

std::string decodeBase64(std::string_view text) {
    const size_t m = text.size();
    // An upper bound of three bytes per started group of four input bytes; skipped bytes and
    // padding make the result shorter, and it is cut to size below.
    std::string out(3 * ((m + 3) / 4), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    std::uint32_t acc = 0;
    unsigned pending = 0; // symbols in acc
    size_t i = 0;
    while (i < m) {
        // Fast path: a whole group of four symbols at a group boundary.
        if (pending == 0 && m - i >= 4) {
            // Only taken when no bits are carried over. If any of the four bytes is outside the
            // alphabet, the slow path consumes just one byte and the fast path is tried again on
            // the next.
            const std::uint32_t a = decodeTable[in[i]], b = decodeTable[in[i + 1]],
                                c = decodeTable[in[i + 2]], d = decodeTable[in[i + 3]];
            if (((a | b | c | d) & 0xC0) == 0) { // 255 has these bits, symbols never
                const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
                o[0] = static_cast<unsigned char>(v >> 16);
                o[1] = static_cast<unsigned char>(v >> 8);
                o[2] = static_cast<unsigned char>(v);
                o += 3;
                i += 4;
                continue;
            }
        }
        // Bytes outside the alphabet are dropped here, so padding and line breaks never end the
        // stream.
        const std::uint8_t s = decodeTable[in[i++]];
        if (s == notInAlphabet)
            continue;
        acc = acc << 6 | s;
        if (++pending == 4) {
            o[0] = static_cast<unsigned char>(acc >> 16);
            o[1] = static_cast<unsigned char>(acc >> 8);
            o[2] = static_cast<unsigned char>(acc);
            o += 3;
            acc = 0;
            pending = 0;
        }
    }
    // Three symbols hold 18 bits, giving two bytes with the low two bits dropped. Two symbols hold
    // 12 bits, giving one byte: "QQ" gives acc = 1040, and 1040 >> 4 = 65.
    if (pending == 3) {
        *o++ = static_cast<unsigned char>(acc >> 10);
        *o++ = static_cast<unsigned char>(acc >> 2);
    } else if (pending == 2) {
        *o++ = static_cast<unsigned char>(acc >> 4);
    }
    // Cuts off what the upper bound reserved but nothing wrote.
    out.resize(static_cast<size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

} // namespace Text
