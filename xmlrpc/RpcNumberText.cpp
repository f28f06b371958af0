/*
 * Converts XML-RPC number and boolean texts to values, and doubles back to text, with hand-written
 * scanners, std::from_chars and std::to_chars, so no locale setting changes the result. The public
 * converters call the anonymous parsers, which report failure by returning false. The converters
 * then raise ConversionError through raiseConvert with the offending text. Booleans reuse the
 * double parser before trying the words.
 */
#include "xmlrpc/RpcNumberText.h"

#include "core/Exceptions.h"
#include "text/PeerText.h"
#include "text/AsciiCase.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace XmlRpc {

namespace {

// The text came from a server: the message shows it cut and in printable form.
[[noreturn]] void raiseConvert(const char* format, std::string_view text) {
    // The formats hold one "%s" only.
    std::string message(format);
    // Precondition: format holds "%s". Its two characters are replaced by the shown form of the
    // text.
    message.replace(message.find("%s"), 2, Text::peerText(text));
    throw Core::ConversionError(message);
}

// Only leading spaces are skipped, so any trailing character, a space included, makes the text
// invalid. An empty text or a lone sign returns false.
bool parseInt32(std::string_view text, std::int32_t& value) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        return false;
    // Accumulated in 64 bits and stopped once above 2^31, so long digit strings cannot overflow.
    // 2^31 itself is let through for "-2147483648", and an unsigned "2147483648" is then refused
    // by the range check below.
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        if (v > std::int64_t{1} << 31)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

// Accepts [spaces] [sign] digits [. digits] [(e|E) [sign] digits] [spaces], at least one digit in
// the mantissa. std::from_chars alone would also take "inf" and "nan" and refuse a "+".
bool parseDouble(std::string_view text, double& value) {
    size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ')
        ++b;
    while (e > b && text[e - 1] == ' ')
        --e;
    std::string_view s = text.substr(b, e - b);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    size_t i = 0, digits = 0;
    auto isDigit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    while (isDigit(i))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (isDigit(i))
            ++i, ++digits;
    }
    // Rejects ".", "e5" and an empty text, while ".5" passes because a digit after the point
    // counts.
    if (digits == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (!isDigit(i))
            return false;
        while (isDigit(i))
            ++i;
    }
    // Anything after the number, such as "1.5x" or a second point, fails here, since trailing
    // spaces were already cut.
    if (i != s.size())
        return false;
    double v = 0;
    // s holds no sign here. The sign is put back after conversion, so "-0" yields negative zero
    // and "+2.5" yields 2.5.
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return false; // out of range: too large (or too small to be told from 0)
    value = negative ? -v : v;
    return true;
}

} // namespace

int textToRpcInteger(std::string_view text) {
    std::int32_t v = 0;
    if (!parseInt32(text, v))
        raiseConvert("'%s' is not a valid integer value", text);
    return v;
}

double textToRpcDouble(std::string_view text) {
    double v = 0;
    if (!parseDouble(text, v))
        raiseConvert("'%s' is not a valid floating point value", text);
    return v;
}

// The number form is tried first, so "0", "0.0" and "-0" are false and "2" or "1e3" are true. Only
// texts that are not numbers reach the word comparisons.
bool textToRpcBoolean(std::string_view text) {
    double v = 0;
    if (parseDouble(text, v))
        return v != 0;
    if (Text::equalsIgnoringAsciiCase(text, "true"))
        return true;
    if (Text::equalsIgnoringAsciiCase(text, "false"))
        return false;
    raiseConvert("'%s' is not a valid boolean value", text);
}

std::string rpcDoubleToText(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    if (value == 0)
        return "0";
    // Round to 15 significant digits once, then lay the digits out without an exponent.
    char buf[64];
    // Precision 14 in scientific form gives one digit before the point and 14 after. For example,
    // 1.5 becomes "1.50000000000000e+00", its digits shrink to "15" once trailing zeros go, and
    // the exponent is 0.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
    const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    const size_t ePos = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (char c : sci.substr(0, ePos))
        if (c >= '0' && c <= '9')
            digits += c;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    int exponent = 0;
    // from_chars for int accepts a "-" but not a "+", so the plus of an exponent such as "e+20" is
    // dropped first. Leading zeros, as in "-03", parse fine.
    std::string_view expText = sci.substr(ePos + 1);
    if (!expText.empty() && expText[0] == '+')
        expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

    std::string out;
    if (negative)
        out += '-';
    const auto count = static_cast<int>(digits.size());
    // Three layouts: exponent -3 with digits "1" gives "0.001"; exponent 20 with digits "1" gives
    // "1" followed by 20 zeros; exponent 0 with digits "15" splits into "1.5".
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    } else if (count <= exponent + 1) {
        out += digits;
        out.append(static_cast<size_t>(exponent + 1 - count), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<size_t>(exponent + 1));
    }
    return out;
}

} // namespace XmlRpc
