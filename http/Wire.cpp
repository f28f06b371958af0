/*
 * Turns handler results into the exact bytes of HTTP/1.1 answers: a 200 with optional caching,
 * expiry and cross-origin lines, a 500 carrying a message, and a bodiless 403. Each answer is
 * built line by line through headLine, always says Connection: close, and ends its head with an
 * empty line before any body. formatHttpDate renders the Expires value with a numeric UTC offset.
 */
#include "http/Wire.h"

#include "core/Calendar.h"
#include "core/Exceptions.h"

#include <cstdio>

namespace Http {

namespace {

// Builds one header line ended by CR LF; the value goes in as given, with nothing escaped or
// trimmed.
std::string headLine(const char* name, std::string_view value) {
    std::string line(name);
    line += ": ";
    line += value;
    line += "\r\n";
    return line;
}

} // namespace

std::string formatHttpDate(const Core::LocalDateTime& when, long utcOffsetSeconds) {
    static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The month is checked before daysInMonth is called, so that call only sees 1 to 12; these
    // checks also keep the kMonths index and every printed field in range.
    if (when.month < 1 || when.month > 12 || when.day < 1 ||
        when.day > Core::daysInMonth(when.year, when.month) || when.hour < 0 || when.hour > 23 ||
        when.minute < 0 || when.minute > 59 || when.second < 0 || when.second > 59)
        throw Core::ConversionError("Invalid date or time for an HTTP date");
    // The sign is printed apart from the magnitude: for example -19800 seconds gives '-', then
    // 19800/3600 = 5 hours and 19800/60 % 60 = 30 minutes, so "-0530".
    const long absOffset = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
    char text[96];
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld",
                  kWeekdays[Core::dayOfWeek(when.year, when.month, when.day)], when.day,
                  kMonths[when.month - 1], when.year, when.hour, when.minute, when.second,
                  utcOffsetSeconds < 0 ? '-' : '+', absOffset / 3600 % 100, absOffset / 60 % 60);
    return text;
}

std::string formatResponse(const Response& response, std::string_view serverName, bool withBody) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    out += headLine("Connection", "close");
    if (!response.contentType.empty())
        out += headLine("Content-Type", response.contentType);
    // Counted from the body even when withBody is false, so a HEAD answer announces the length a
    // GET would receive.
    out += headLine("Content-Length", std::to_string(response.body.size()));
    if (!response.cacheControl.empty())
        out += headLine("Cache-control", response.cacheControl);
    if (response.expires)
        out += headLine("Expires", formatHttpDate(*response.expires, Core::currentUtcOffsetSeconds()));
    if (!response.allowOrigin.empty()) {
        out += headLine("Access-Control-Allow-Origin", response.allowOrigin);
        out += headLine("Vary", "Origin");
    }
    out += headLine("Server", serverName);
    out += "\r\n";
    if (withBody)
        out += response.body;
    return out;
}

std::string formatErrorResponse(const std::string& message, std::string_view serverName, bool withBody) {
    std::string out = "HTTP/1.1 500 Internal Server Error\r\n";
    out += headLine("Connection", "close");
    out += headLine("Content-Type", "text/html");
    out += headLine("Content-Length", std::to_string(message.size()));
    out += headLine("Server", serverName);
    out += "\r\n";
    if (withBody)
        out += message;
    return out;
}

std::string formatForbiddenResponse(std::string_view serverName) {
    std::string out = "HTTP/1.1 403 Forbidden\r\n";
    out += headLine("Connection", "close");
    out += headLine("Content-Type", "text/html");
    out += headLine("Content-Length", "0");
    out += headLine("Server", serverName);
    out += "\r\n";
    return out;
}

} // namespace Http
