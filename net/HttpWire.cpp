/*
 * Builds the raw text of the server's answers: a status line, header lines each made by HeadLine
 * and ended with CRLF, a blank line, then the body when withBody is set. Every answer carries
 * Connection: close, which matches sessions closing the socket once the answer is sent.
 */
#include "net/HttpWire.h"

#include "core/Calendar.h"
#include "core/Exceptions.h"

#include <cstdio>

namespace {

std::string HeadLine(const char* name, std::string_view value) {
    std::string line(name);
    line += ": ";
    line += value;
    line += "\r\n";
    return line;
}

} // namespace

std::string FormatHttpDate(const LocalDateTime& when, long utcOffsetSeconds) {
    static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rejects out-of-range fields and checks the day against its month and year, so the weekday
    // and month tables are indexed only within bounds.
    if (when.Month < 1 || when.Month > 12 || when.Day < 1 || when.Day > DaysInMonth(when.Year, when.Month) ||
        when.Hour < 0 || when.Hour > 23 || when.Minute < 0 || when.Minute > 59 || when.Second < 0 ||
        when.Second > 59)
        throw ConversionError("Invalid date or time for an HTTP date");
    const long absOffset = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
    char text[96];
    // The offset is written as a sign, then hours and minutes of its absolute value: -19800
    // seconds gives 19800/3600 = 5 and 19800/60 % 60 = 30, so "-0530". The % 100 keeps the hours
    // to two digits.
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld",
                  kWeekdays[DayOfWeek(when.Year, when.Month, when.Day)], when.Day, kMonths[when.Month - 1],
                  when.Year, when.Hour, when.Minute, when.Second, utcOffsetSeconds < 0 ? '-' : '+',
                  absOffset / 3600 % 100, absOffset / 60 % 60);
    return text;
}

std::string FormatAnswer(const HttpResponseInfo& response, std::string_view serverName, bool withBody) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    out += HeadLine("Connection", "close");
    if (!response.ContentType.empty())
        out += HeadLine("Content-Type", response.ContentType);
    // Content-Length is the body's size even when withBody leaves the body out, so the headers are
    // the same either way.
    out += HeadLine("Content-Length", std::to_string(response.Body.size()));
    if (!response.CacheControl.empty())
        out += HeadLine("Cache-control", response.CacheControl);
    if (response.Expires)
        out += HeadLine("Expires", FormatHttpDate(*response.Expires, CurrentUtcOffsetSeconds()));
    // Vary: Origin goes with any Allow-Origin header, so caches keep answers for different origins
    // apart.
    if (!response.AllowOrigin.empty()) {
        out += HeadLine("Access-Control-Allow-Origin", response.AllowOrigin);
        out += HeadLine("Vary", "Origin");
    }
    out += HeadLine("Server", serverName);
    out += "\r\n";
    if (withBody)
        out += response.Body;
    return out;
}

std::string FormatErrorAnswer(const std::string& message, std::string_view serverName, bool withBody) {
    std::string out = "HTTP/1.1 500 Internal Server Error\r\n";
    out += HeadLine("Connection", "close");
    out += HeadLine("Content-Type", "text/html");
    out += HeadLine("Content-Length", std::to_string(message.size()));
    out += HeadLine("Server", serverName);
    out += "\r\n";
    if (withBody)
        out += message;
    return out;
}

std::string FormatForbiddenAnswer(std::string_view serverName) {
    std::string out = "HTTP/1.1 403 Forbidden\r\n";
    out += HeadLine("Connection", "close");
    out += HeadLine("Content-Type", "text/html");
    out += HeadLine("Content-Length", "0");
    out += HeadLine("Server", serverName);
    out += "\r\n";
    return out;
}
