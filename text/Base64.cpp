#include "text/Base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t NotInAlphabet = 255;
constexpr size_t BytesPerLine = 57; // 76 symbols

// Symbol value of every byte, 255 for the 192 bytes outside the alphabet ("=" and CR LF included).
constexpr std::array<std::uint8_t, 256> DecodeTable = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(NotInAlphabet);
    for (std::uint8_t i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(Alphabet[i])] = i;
    return t;
}();

// Two symbols per 12 bits (in memory order), so each group of 3 bytes takes two lookups and one store.
constexpr std::array<std::uint16_t, 4096> PairTable = [] {
    std::array<std::uint16_t, 4096> t{};
    for (size_t i = 0; i < 4096; ++i) {
        const auto first = static_cast<std::uint8_t>(Alphabet[i >> 6]);
        const auto second = static_cast<std::uint8_t>(Alphabet[i & 63]);
        if constexpr (std::endian::native == std::endian::little)
            t[i] = static_cast<std::uint16_t>(first | second << 8);
        else
            t[i] = static_cast<std::uint16_t>(first << 8 | second);
    }
    return t;
}();

// Encodes n bytes (any n) at out; returns the end of the written symbols.
char* EncodeRun(const unsigned char* in, size_t n, char* out) {
    const unsigned char* end = in + n - n % 3;
    for (; in != end; in += 3, out += 4) {
        const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        const std::uint16_t pair[2] = {PairTable[v >> 12], PairTable[v & 0xFFF]};
        std::memcpy(out, pair, 4);
    }
    switch (n % 3) {
    case 1: {
        const std::uint32_t v = std::uint32_t{in[0]} << 16;
        *out++ = Alphabet[v >> 18];
        *out++ = Alphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
        break;
    }
    case 2: {
        const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8;
        *out++ = Alphabet[v >> 18];
        *out++ = Alphabet[(v >> 12) & 63];
        *out++ = Alphabet[(v >> 6) & 63];
        *out++ = '=';
        break;
    }
    default:
        break;
    }
    return out;
}

} // namespace

std::string EncodeBase64(std::string_view data) {
    const size_t n = data.size();
    if (n == 0)
        return {};
    std::string out(4 * ((n + 2) / 3) + 2 * ((n - 1) / BytesPerLine), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    char* o = out.data();
    size_t done = 0;
    for (; n - done > BytesPerLine; done += BytesPerLine) {
        o = EncodeRun(in + done, BytesPerLine, o);
        *o++ = '\r';
        *o++ = '\n';
    }
    EncodeRun(in + done, n - done, o);
    return out;
}

std::string EncodeBase64NoBreaks(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    EncodeRun(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

std::string DecodeBase64(std::string_view text) {
    const size_t m = text.size();
    std::string out(3 * ((m + 3) / 4), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    std::uint32_t acc = 0;
    unsigned pending = 0; // symbols in acc
    size_t i = 0;
    while (i < m) {
        // Fast path: a whole group of four symbols at a group boundary.
        if (pending == 0 && m - i >= 4) {
            const std::uint32_t a = DecodeTable[in[i]], b = DecodeTable[in[i + 1]],
                                c = DecodeTable[in[i + 2]], d = DecodeTable[in[i + 3]];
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
        const std::uint8_t s = DecodeTable[in[i++]];
        if (s == NotInAlphabet)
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
    if (pending == 3) {
        *o++ = static_cast<unsigned char>(acc >> 10);
        *o++ = static_cast<unsigned char>(acc >> 2);
    } else if (pending == 2) {
        *o++ = static_cast<unsigned char>(acc >> 4);
    }
    out.resize(static_cast<size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
    return out;
}
