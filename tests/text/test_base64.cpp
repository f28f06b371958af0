// Base64 with and without line breaks, and the forgiving decoder.
#include "text/Base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Pseudo-random bytes covering all 256 values; the same n and seed always give the same string, so
// a failure repeats.
std::string bytes(size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Besides the usual prefixes of "foobar", the last two vectors produce 6-bit groups 62 and 63:
// 0xff 0xfe 0xfd splits into 63, 63, 59, 61, giving "//79".
TEST(Base64, KnownVectors) {
    struct Case {
        const char *data, *text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::encodeBase64(c.data), c.text) << c.data;
        EXPECT_EQ(Text::encodeBase64NoBreaks(c.data), c.text) << c.data;
        EXPECT_EQ(Text::decodeBase64(c.text), c.data) << c.text;
    }
}

// Each line holds 57 bytes as 76 symbols, so every break sits at a position that is 76 modulo 78
// and none follows the last line; 58 bytes give 4*20 = 80 symbols plus one CRLF, 82 characters in
// all.
TEST(Base64, LinesOf76SymbolsJoinedByCrLf) {
    struct Case {
        size_t bytes, length, breaks;
    } cases[] = {
        {1, 4, 0}, {56, 76, 0}, {57, 76, 0}, {58, 82, 1}, {114, 154, 1}, {115, 160, 2}, {1000, 1370, 17},
    };
    for (const auto& c : cases) {
        const std::string data = bytes(c.bytes);
        const std::string text = Text::encodeBase64(data);
        ASSERT_EQ(text.size(), c.length) << c.bytes;
        // The 1000-byte row: 4*334 = 1336 symbols plus 2*(999/57) = 2*17 = 34 for the breaks,
        // 1370.
        EXPECT_EQ(text.size(), 4 * ((c.bytes + 2) / 3) + 2 * ((c.bytes - 1) / 57));
        size_t breaks = 0;
        for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) {
            EXPECT_EQ(pos % 78, 76u) << "break at " << pos;
            ++breaks;
        }
        EXPECT_EQ(breaks, c.breaks);
        EXPECT_NE(text.back(), '\n');
        const std::string flat = Text::encodeBase64NoBreaks(data);
        EXPECT_EQ(flat.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(flat.size(), 4 * ((c.bytes + 2) / 3));
        EXPECT_EQ(Text::decodeBase64(text), data);
        EXPECT_EQ(Text::decodeBase64(flat), data);
    }
}

// Skipped characters include "=", so in "Zg==Zg==" the bits continue as 011001 100000 011001
// 100000, which makes the bytes 0x66, 0x06 and 0x60.
TEST(Base64, DecoderSkipsEverythingOutsideTheAlphabet) {
    struct Case {
        std::string text, data;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},
        {" Z m 9 v\tYg==\n", "foob"},
        {std::string("Zm\0\x80\xff-_9v", 9), "foo"},
        {"Zg", "f"},               // two symbols without padding give one byte
        {"Zm8", "fo"},             // three give two
        {"Zm9vY", "foo"},          // a lone fifth symbol is dropped
        {"Zg==Zg==", "f\x06\x60"}, // "=" is skipped: the symbols after it continue the bit stream
        {"====", ""},
        {"!@#$%", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text::decodeBase64(c.text), c.data) << c.text;
}

// Lengths 0 to 200 cover every remainder modulo 3 and the line boundaries at 57, 114 and 171
// bytes.
TEST(Base64, RoundTripsEveryLengthAroundTheLineAndGroupBoundaries) {
    for (size_t n = 0; n <= 200; ++n) {
        const std::string data = bytes(n, static_cast<unsigned>(n));
        ASSERT_EQ(Text::decodeBase64(Text::encodeBase64(data)), data) << n;
        ASSERT_EQ(Text::decodeBase64(Text::encodeBase64NoBreaks(data)), data) << n;
    }
}

} // namespace
