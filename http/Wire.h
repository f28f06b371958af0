#pragma once
// The endpoint's answers, byte for byte. Text in, text out; no sockets.

#include "core/LocalTime.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Http {

// What the request handler sees of one request.
struct Request {
    std::string method;              // as received ("GET", "post", ...)
    std::string target;              // the request target, path and query
    std::vector<std::string> params; // decoded query pieces (decodeQueryParams)
    std::string origin;              // the "Origin" header's value; empty when absent
    std::string referer;             // the "Referer" header's value; empty when absent
};

// What the handler hands back; the server writes it with formatAnswer, or with
// formatForbiddenAnswer when the handler refuses the request.
struct Response {
    std::string contentType;
    std::string body;
    std::string cacheControl;             // empty: no "Cache-control" line
    std::optional<Core::LocalDateTime> expires; // empty: no "Expires" line
    bool forbidden = false;               // the 403 answer instead; the fields above are not used
    // A page origin allowed to read the answer: "Access-Control-Allow-Origin" naming it and
    // "Vary: Origin". Empty: neither line.
    std::string allowOrigin = {};
};

// "Sat, 1 Jan 2000 00:00:00 +0100": the date-time followed by an offset from UTC in seconds
// (east positive), never "GMT".
std::string formatHttpDate(const Core::LocalDateTime& when, long utcOffsetSeconds);
// The whole 200 answer: status line, Connection, Content-Type, Content-Length, Cache-control,
// Expires (with the offset in force now), Access-Control-Allow-Origin and Vary when the answer
// names an origin, Server (serverName), empty line, body. Without the body for HEAD,
// Content-Length still naming the body's length.
std::string formatResponse(const Response& response, std::string_view serverName, bool withBody = true);
// The 500 answer for an error that escaped the handler: text/html, the message as body.
std::string formatErrorResponse(const std::string& message, std::string_view serverName,
                                bool withBody = true);
// The 403 answer to a request the handler refuses: the header lines of the 500 answer with
// Content-Length 0 and no body; the same bytes for GET, POST and HEAD.
std::string formatForbiddenResponse(std::string_view serverName);

} // namespace Http
