/*
 * Converts XML-RPC value text both ways. Date-times are day numbers whose whole part counts days
 * from 30 December 1899 and whose fraction is the time of day; they are written and read as
 * yyyymmddThh:nn:ss. Integers, doubles and booleans are parsed strictly, and doubles are formatted
 * without an exponent. Entity escaping, whole-stream copies, and FixNullValues, which marks empty
 * strings and values with "[NULL]" for the response reader, also live here. Parse failures go
 * through RaiseConvert, which puts the offending text into a ConversionError message. The calendar
 * helpers count days from 1970, and UnixEpochDay shifts between the two origins.
 */
#include "xmlrpc/XmlRpcCommon.h"

#include "core/Calendar.h"
#include "text/AsciiCase.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <ostream>

namespace {

[[noreturn]] void RaiseConvert(const char* format, std::string_view text) {
    // The formats hold one "%s" only.
    std::string message(format);
    // Only the first "%s" is replaced, and the text goes in verbatim, so a "%s" inside it stays as
    // it is.
    message.replace(message.find("%s"), 2, text);
    throw ConversionError(message);
}

constexpr std::int64_t MSecsPerDay = 86400000;
// Day numbers of 1 January 0001 and 31 December 9999.
constexpr std::int64_t MinDay = -693593;
constexpr std::int64_t MaxDay = 2958465;

// Days from 1 January 1970 of a proleptic Gregorian date, and back (after H. Hinnant's civil
// calendar algorithms).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Moving January and February into the year before makes March the first month, so the leap
    // day falls at the end of the year and doy needs no leap test. For 1 January 1970: y=1969,
    // era=4, yoe=369, doy=306, doe=135080, and 584388+135080-719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, unsigned& month, unsigned& day) {
    z += 719468;
    // Subtracting 146096 from a negative z makes the division round down, so dates before the era
    // start land in era -1 with doe still from 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// 1 January 1970 as a day number of the date-time representation.
const std::int64_t UnixEpochDay = -DaysFromCivil(1899, 12, 30);

// Exactly width digits are written, zero-padded, and higher digits are dropped: 7 with width 2
// gives "07", and 12345 with width 4 gives "2345".
void AppendDigits(std::string& out, unsigned value, int width) {
    char buf[8];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<size_t>(width));
}

// Spaces are skipped only before the number; a trailing space fails as a non-digit. A "+" is
// allowed, and at least one digit is required.
bool ParseInt32(std::string_view text, std::int32_t& value) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        return false;
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        // The loop stops once the magnitude passes 2^31, so v cannot overflow. 2^31 itself is let
        // through for "-2147483648", and the range check below then refuses "+2147483648".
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
bool ParseDouble(std::string_view text, double& value) {
    // Unlike ParseInt32, spaces are trimmed from both ends here.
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
    if (i != s.size())
        return false;
    double v = 0;
    // The sign was removed above, so from_chars sees digits only, and the sign is applied to its
    // result.
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return false; // out of range: too large (or too small to be told from 0)
    value = negative ? -v : v;
    return true;
}

} // namespace

// Four characters become references, and the first pass works out the exact output size. Text with
// none of them is returned as a plain copy.
std::string EscapeXml(std::string_view text) {
    size_t extra = 0;
    for (char c : text) {
        switch (c) {
        case '&':
            extra += 4;
            break;
        case '<':
        case '>':
            extra += 3;
            break;
        case '"':
            extra += 5;
            break;
        default:
            break;
        }
    }
    if (extra == 0)
        return std::string(text);
    std::string out;
    out.reserve(text.size() + extra);
    // One pass gives what the four ordered passes give: no replacement holds a character that a
    // later pass would replace.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// Unknown references pass through unchanged: "&apos;" stays, and "&amp;lt;" gives "&lt;", not "<".
std::string UnescapeXml(std::string_view text) {
    // One pass is equivalent to the passes &lt;, &gt;, &quot;, then &amp;: the references cannot
    // overlap (each starts with "&" and holds no other), the characters they turn into make no
    // new reference, and a "&" made by &amp; is never looked at again.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '&') {
            const std::string_view rest = text.substr(i + 1);
            if (rest.starts_with("lt;")) {
                out += '<';
                i += 4;
                continue;
            }
            if (rest.starts_with("gt;")) {
                out += '>';
                i += 4;
                continue;
            }
            if (rest.starts_with("quot;")) {
                out += '"';
                i += 6;
                continue;
            }
            if (rest.starts_with("amp;")) {
                out += '&';
                i += 5;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

std::string DateTimeToIso8601(RpcDateTime value) {
    // NaN is written as day 0, that is "18991230T00:00:00".
    if (std::isnan(value))
        value = 0;
    // Whole part: the day; fraction (its absolute value before 30 December 1899): the time, rounded
    // to the millisecond first so that 13:05:08.9999999 is not written as 13:05:08.
    double whole = std::trunc(value);
    std::int64_t day;
    std::int64_t msecs;
    // Day numbers before 1 January 0001 are written as "00010101T00:00:00", and those after 31
    // December 9999 as "99991231T23:59:59".
    if (whole < static_cast<double>(MinDay)) {
        day = MinDay;
        msecs = 0;
    } else if (whole > static_cast<double>(MaxDay)) {
        day = MaxDay;
        msecs = MSecsPerDay - 1;
    } else {
        day = static_cast<std::int64_t>(whole);
        // For negative values the fraction is taken as it stands: -1.25 gives day -1 at 06:00,
        // which is 29 December 1899 06:00.
        msecs = std::llround(std::fabs(value - whole) * static_cast<double>(MSecsPerDay));
        // For example, a fraction of 0.9999999999 rounds to 86400000 ms, which becomes 00:00:00 of
        // the next day.
        if (msecs >= MSecsPerDay) { // rounded into the next day
            msecs -= MSecsPerDay;
            if (day < MaxDay)
                ++day;
            else
                msecs = MSecsPerDay - 1;
        }
    }
    int year;
    unsigned month, dayOfMonth;
    CivilFromDays(day - UnixEpochDay, year, month, dayOfMonth);
    // Milliseconds are dropped, since the format holds whole seconds only.
    const auto secs = static_cast<unsigned>(msecs / 1000);
    std::string out;
    out.reserve(17);
    // The output is always 17 characters, yyyymmddThh:nn:ss: 25569.5 gives "19700101T12:00:00".
    AppendDigits(out, static_cast<unsigned>(year), 4);
    AppendDigits(out, month, 2);
    AppendDigits(out, dayOfMonth, 2);
    out += 'T';
    AppendDigits(out, secs / 3600, 2);
    out += ':';
    AppendDigits(out, secs / 60 % 60, 2);
    out += ':';
    AppendDigits(out, secs % 60, 2);
    return out;
}

RpcDateTime Iso8601ToDateTime(std::string_view text) {
    // Characters after the 17th, such as a fraction or a zone, are ignored. The separators at
    // positions 9, 12 and 15 are never checked.
    if (text.size() < 17)
        RaiseConvert("'%s' is not a valid date and time", text);
    auto field = [&](size_t pos, size_t len) {
        // Fields are given by 1-based position: year 1 to 4, month 5 and 6, day 7 and 8, hour 10
        // and 11, minute 13 and 14, second 16 and 17.
        const std::string_view f = text.substr(pos - 1, len);
        std::int32_t v = 0;
        if (!ParseInt32(f, v))
            RaiseConvert("'%s' is not a valid integer value", f);
        return v;
    };
    const std::int32_t day = field(7, 2);
    const std::int32_t month = field(5, 2);
    const std::int32_t year = field(1, 4);
    static constexpr std::array<int, 12> daysInMonth{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets a 29th day only when IsLeapYear adds 1.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > daysInMonth[static_cast<size_t>(month - 1)] + (month == 2 && IsLeapYear(year)))
        throw ConversionError("Invalid argument to date encode");
    const std::int32_t second = field(16, 2);
    const std::int32_t minute = field(13, 2);
    const std::int32_t hour = field(10, 2);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        throw ConversionError("Invalid argument to time encode");
    const std::int64_t dayNumber =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + UnixEpochDay;
    // At most 86399000 ms, which fits in 32 bits. For example, 12:00:00 gives 43200000 / 86400000,
    // that is 0.5.
    const double time =
        static_cast<double>((hour * 3600 + minute * 60 + second) * 1000) / static_cast<double>(MSecsPerDay);
    return static_cast<double>(dayNumber) + time;
}

std::string StreamToString(std::istream& stream) {
    // The failed and end-of-file flags are cleared first, since seekg does nothing on a stream in
    // the failed state.
    stream.clear(); // a stream read to its end still gives its whole content
    if (!stream.seekg(0, std::ios::end))
        throw StreamError("Stream read error");
    const std::streamoff size = stream.tellg();
    if (size < 0 || !stream.seekg(0, std::ios::beg))
        throw StreamError("Stream read error");
    std::string out(static_cast<size_t>(size), '\0');
    if (size > 0 && !stream.read(out.data(), size))
        throw StreamError("Stream read error");
    return out;
}

void StringToStream(std::string_view text, std::ostream& stream) {
    if (!stream.write(text.data(), static_cast<std::streamsize>(text.size())))
        throw StreamError("Stream write error");
}

// The passes run in order, each over the result of the one before. Matching ignores ASCII case, so
// "<STRING></STRING>" matches and is written back lower case. Only a single space is matched:
// "<string>  </string>", with two spaces, stays.
std::string FixNullValues(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> passes{{
        {"<string></string>", "<string>[NULL]</string>"},
        {"<string></nil></string>", "<string>[NULL]</string>"},
        {"<string></null></string>", "<string>[NULL]</string>"},
        {"<string> </string>", "<string>[NULL]</string>"},
        {"<value></value>", "<value>[NULL]</value>"},
        {"<value></nil></value>", "<value>[NULL]</value>"},
        {"<value></null></value>", "<value>[NULL]</value>"},
        {"<value> </value>", "<value>[NULL]</value>"},
    }};
    std::string current(text);
    std::string next;
    for (const auto& [pattern, replacement] : passes) {
        // Every pattern starts with "<", so only the positions of "<" need a comparison.
        const char* p = current.data();
        const size_t n = current.size();
        size_t copied = 0, i = 0;
        bool changed = false;
        // The memchr range ends at the last position where a whole pattern still fits. After a
        // match, scanning resumes past it, so matches never overlap within a pass.
        while (i + pattern.size() <= n) {
            const void* lt = std::memchr(p + i, '<', n - pattern.size() + 1 - i);
            if (!lt)
                break;
            i = static_cast<size_t>(static_cast<const char*>(lt) - p);
            if (EqualsIgnoringAsciiCase(std::string_view(p + i, pattern.size()), pattern)) {
                // next is filled only from the first match on; a pass without matches leaves
                // current unchanged and copies nothing.
                if (!changed) {
                    next.clear();
                    next.reserve(n + n / 4);
                    changed = true;
                }
                next.append(p + copied, i - copied);
                next.append(replacement);
                i += pattern.size();
                copied = i;
            } else {
                ++i;
            }
        }
        if (changed) {
            next.append(p + copied, n - copied);
            current.swap(next);
        }
    }
    return current;
}

// For example, " 42" gives 42, while "42 " raises ConversionError.
int TextToRpcInteger(std::string_view text) {
    std::int32_t v = 0;
    if (!ParseInt32(text, v))
        RaiseConvert("'%s' is not a valid integer value", text);
    return v;
}

double TextToRpcDouble(std::string_view text) {
    double v = 0;
    if (!ParseDouble(text, v))
        RaiseConvert("'%s' is not a valid floating point value", text);
    return v;
}

// Numeric text is tried first: "0" is false, while "2", "0.5" and "1e3" are true. After that,
// "true" and "false" are accepted in any case.
bool TextToRpcBoolean(std::string_view text) {
    double v = 0;
    if (ParseDouble(text, v))
        return v != 0;
    if (EqualsIgnoringAsciiCase(text, "true"))
        return true;
    if (EqualsIgnoringAsciiCase(text, "false"))
        return false;
    RaiseConvert("'%s' is not a valid boolean value", text);
}

std::string RpcDoubleToText(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    if (value == 0)
        return "0";
    // Round to 15 significant digits once, then lay the digits out without an exponent.
    char buf[64];
    // With 14 digits after the point, 1234.5 gives "1.23450000000000e+03". The digits trim to
    // "12345" with exponent 3, and the output is "1234.5".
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
    std::string_view expText = sci.substr(ePos + 1);
    if (!expText.empty() && expText[0] == '+')
        expText.remove_prefix(1);
    // std::from_chars takes no leading "+" for integers, which is why it was stripped above.
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

    std::string out;
    if (negative)
        out += '-';
    const auto count = static_cast<int>(digits.size());
    // A negative exponent puts -exponent-1 zeros after "0.": 0.001 gives digits "1" and exponent
    // -3, which makes "0.001".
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
