// The endpoint's wire helpers: query decoding and the answer bytes. Text in, text out; no sockets.
#include "HttpServer.h"

#include "AsciiCase.h"

#include <cstdio>

namespace {

// Gives the value of one hex digit of either case, or -1 for any other character, which
// DecodePiece treats as a malformed escape.
int HexDigit(char c) {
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
std::string DecodePiece(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else {
            // A digit position past the end counts as missing (-1), so a trailing "%4" yields no
            // byte.
            const int hi = i + 1 < piece.size() ? HexDigit(piece[i + 1]) : -1;
            const int lo = i + 2 < piece.size() ? HexDigit(piece[i + 2]) : -1;
            // Only "%00" fails the (hi | lo) test; for example "%41" gives hi 4 and lo 1, so the
            // byte is 4*16+1 = 65.
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0)
                out += static_cast<char>(hi * 16 + lo);
            // Skips at most the two characters after "%", fewer near the end, so i never passes
            // the last index before the loop's ++i; in "a%4", i moves from 1 to 2 and the loop
            // ends.
            i += std::min<std::size_t>(2, piece.size() - 1 - i);
        }
    }
    return out;
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1..12, which FormatHttpDate checks before calling; February 2024 gives 29 and
    // February 1900 gives 28, since 1900 is a century year not divisible by 400.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// 0 = Sunday, for any date of the proleptic Gregorian calendar.
int DayOfWeek(int year, int month, int day) {
    static constexpr int kMonthShift[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February are counted as months of the previous year, so a leap day falls at the
    // end of the counted year.
    if (month < 3)
        --year;
    const long y = year;
    const long fourHundreds = (y >= 0 ? y : y - 399) / 400; // floor, so years before 1 work too
    // r lies in 0..399, and a 400-year cycle is a whole number of weeks, so days stays positive
    // and % 7 yields 0..6.
    const long r = y - fourHundreds * 400;
    // For example, 1 Jan 2000: year becomes 1999, r is 399, days = 399 + 99 - 3 + 0 + 1 = 496, and
    // 496 % 7 = 6, which is Saturday.
    const long days = r + r / 4 - r / 100 + kMonthShift[month - 1] + day;
    return static_cast<int>(days % 7);
}

std::string HeadLine(const char* name, const std::string& value) {
    return std::string(name) + ": " + value + "\r\n";
}

} // namespace

std::vector<std::string> DecodeQueryParams(const std::string& target) {
    std::vector<std::string> params;
    const std::size_t mark = target.find('?');
    // A target with no "?", or one ending in "?", such as "/a?", gives an empty list.
    if (mark == std::string::npos || mark + 1 == target.size())
        return params;
    const std::string_view query = std::string_view(target).substr(mark + 1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = query.find('&', start);
        // When amp is npos, the count runs past the end and substr takes the rest; empty pieces
        // are kept, so "x=1&&y" gives "x=1", "" and "y".
        params.push_back(DecodePiece(query.substr(start, amp - start)));
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return params;
}

std::string ParamValue(const std::vector<std::string>& params, const std::string& name) {
    for (const std::string& entry : params) {
        // Entries without "=" are skipped and the first match wins; an empty string comes back
        // both when nothing matches and when the value is empty.
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos && EqualsIgnoringAsciiCase(std::string_view(entry).substr(0, eq), name))
            return entry.substr(eq + 1);
    }
    return {};
}

std::string FormatHttpDate(const LocalDateTime& when, long utcOffsetSeconds) {
    static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Every field but Year is checked before use, so DaysInMonth and both name tables are indexed
    // only within range.
    if (when.Month < 1 || when.Month > 12 || when.Day < 1 || when.Day > DaysInMonth(when.Year, when.Month) ||
        when.Hour < 0 || when.Hour > 23 || when.Minute < 0 || when.Minute > 59 || when.Second < 0 ||
        when.Second > 59)
        throw ConversionError("Invalid date or time for an HTTP date");
    const long absOffset = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
    char text[96];
    // The offset prints as hours then minutes: 3600 gives "+0100" and -19800 gives "-0530";
    // leftover seconds are dropped and hours wrap at 100.
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld",
                  kWeekdays[DayOfWeek(when.Year, when.Month, when.Day)], when.Day, kMonths[when.Month - 1],
                  when.Year, when.Hour, when.Minute, when.Second, utcOffsetSeconds < 0 ? '-' : '+',
                  absOffset / 3600 % 100, absOffset / 60 % 60);
    return text;
}

std::string FormatAnswer(const HttpResponseInfo& response, bool withBody) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    out += HeadLine("Connection", "close");
    // An empty ContentType leaves out the whole line rather than sending an empty value.
    if (!response.ContentType.empty())
        out += HeadLine("Content-Type", response.ContentType);
    out += HeadLine("Content-Length", std::to_string(response.Body.size()));
    if (!response.CacheControl.empty())
        out += HeadLine("Cache-control", response.CacheControl);
    if (response.Expires)
        out += HeadLine("Expires", FormatHttpDate(*response.Expires, CurrentUtcOffsetSeconds()));
    out += HeadLine("Server", kServerName);
    out += "\r\n";
    if (withBody)
        out += response.Body;
    return out;
}

std::string FormatErrorAnswer(const std::string& message, bool withBody) {
    std::string out = "HTTP/1.1 500 Internal Server Error\r\n";
    out += HeadLine("Connection", "close");
    out += HeadLine("Content-Type", "text/html");
    // The length counts the message bytes as given, even when withBody is false; the message goes
    // out unescaped as the text/html body.
    out += HeadLine("Content-Length", std::to_string(message.size()));
    out += HeadLine("Server", kServerName);
    out += "\r\n";
    if (withBody)
        out += message;
    return out;
}

std::string FormatForbiddenAnswer() {
    std::string out = "HTTP/1.1 403 Forbidden\r\n";
    out += HeadLine("Connection", "close");
    out += HeadLine("Content-Type", "text/html");
    out += HeadLine("Content-Length", "0");
    out += HeadLine("Server", kServerName);
    // The head ends with the empty line and nothing follows, whatever the method.
    out += "\r\n";
    return out;
}
