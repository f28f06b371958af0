#pragma once
// The browser endpoint's HTTP layer: one request per connection, answers written byte for byte
// by the wire helpers, nothing but loopback peers served.

#include "Exceptions.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the request handler sees of one request.
struct HttpRequestInfo {
    std::string Method;               // as received ("GET", "post", ...)
    std::string Target;               // the request target, path and query
    std::vector<std::string> Params;  // decoded query pieces (DecodeQueryParams)
};

// A calendar date and time of day with no zone attached (a local date-time).
struct LocalDateTime {
    int Year = 2000, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
};

// What the handler hands back; the server writes it with FormatAnswer.
struct HttpResponseInfo {
    std::string ContentType;
    std::string Body;
    std::string CacheControl;              // empty: no "Cache-control" line
    std::optional<LocalDateTime> Expires;  // empty: no "Expires" line
};

using HttpHandler = std::function<HttpResponseInfo(const HttpRequestInfo&)>;

// What keeps a hostile or broken client from exhausting the server: a longer head or body, or a
// client silent for longer than IdleTimeout, loses its connection; beyond MaxConnections new
// connections wait in the listen queue.
struct HttpServerLimits {
    std::size_t MaxHeaderBytes = 8 * 1024;
    std::size_t MaxBodyBytes = 64 * 1024;
    std::chrono::milliseconds IdleTimeout{std::chrono::seconds(10)};
    std::size_t MaxConnections = 256;
};

// The server's identification in the "Server" line.
inline constexpr const char* kServerName = "Vestrak";

// Splits the query (the part after the first "?") at "&"; "+" becomes a blank, %XX the byte,
// a %00 and a malformed escape are dropped.
std::vector<std::string> DecodeQueryParams(const std::string& target);
// The text after the first "=" of the first piece whose name matches without regard to case.
std::string ParamValue(const std::vector<std::string>& params, const std::string& name);
// "Sat, 1 Jan 2000 00:00:00 +0100": the date-time followed by an offset from UTC in seconds
// (east positive), never "GMT".
std::string FormatHttpDate(const LocalDateTime& when, long utcOffsetSeconds);
// The machine's offset from UTC now, daylight saving included, in seconds east of Greenwich.
long CurrentUtcOffsetSeconds();
// The whole 200 answer: status line, Connection, Content-Type, Content-Length, Cache-control,
// Expires (with the offset in force now), Server, empty line, body. Without the body for HEAD,
// Content-Length still naming the body's length.
std::string FormatAnswer(const HttpResponseInfo& response, bool withBody = true);
// The 500 answer for an error that escaped the handler: text/html, the message as body.
std::string FormatErrorAnswer(const std::string& message, bool withBody = true);

class HttpServer final {
public:
    HttpServer(HttpHandler handler, HttpServerLimits limits = {});
    ~HttpServer();  // stops and waits for every connection to end
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void SetPort(std::uint16_t port);
    std::uint16_t Port() const;  // the bound port once active (useful with port 0)
    // Binds all IPv4 addresses and listens (backlog 15, SO_REUSEADDR); a taken port raises
    // "Could not bind socket. Address and port are already in use.". Setting the state it
    // already has changes nothing. Switching off stops listening, ends every connection and
    // waits for their handlers, so it must not be called from inside the handler.
    void SetActive(bool active);
    bool Active() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
