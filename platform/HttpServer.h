#pragma once
// The browser endpoint's HTTP layer: one request per connection, answers written byte for byte
// by the wire helpers, nothing but loopback peers served.

#include "Exceptions.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the request handler sees of one request.
struct HttpRequestInfo {
    std::string Method;              // as received ("GET", "post", ...)
    std::string Target;              // the request target, path and query
    std::vector<std::string> Params; // decoded query pieces (DecodeQueryParams)
    std::string Origin;              // the "Origin" header's value; empty when absent
    std::string Referer;             // the "Referer" header's value; empty when absent
};

// A calendar date and time of day with no zone attached (a local date-time).
struct LocalDateTime {
    int Year = 2000, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
};

// What the handler hands back; the server writes it with FormatAnswer, or with
// FormatForbiddenAnswer when the handler refuses the request.
struct HttpResponseInfo {
    std::string ContentType;
    std::string Body;
    std::string CacheControl;             // empty: no "Cache-control" line
    std::optional<LocalDateTime> Expires; // empty: no "Expires" line
    bool Forbidden = false;               // the 403 answer instead; the fields above are not used
};

using HttpHandler = std::function<HttpResponseInfo(const HttpRequestInfo&)>;

// What keeps a hostile or broken client from exhausting the server. A connection is closed
// without an answer when its head or body is longer than allowed, when everything it sent for
// its request (head, body, chunk framing and extensions, trailers) passes MaxRequestBytes, when
// it sends nothing for IdleTimeout, or when its request is not complete RequestTimeout after
// the connection was accepted. Beyond MaxConnections open connections, each new one closes the
// connection that has been waiting longest for data.
struct HttpServerLimits {
    std::size_t MaxHeaderBytes = 8 * 1024;
    std::size_t MaxBodyBytes = 64 * 1024;
    std::size_t MaxRequestBytes = 72 * 1024;
    std::chrono::milliseconds IdleTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds RequestTimeout{std::chrono::seconds(30)};
    std::size_t MaxConnections = 1024;
};

// One end of a TCP connection, without the socket headers' types.
struct NetworkEndpoint {
    bool IsV6 = false;
    std::array<std::uint8_t, 16> Address{}; // network byte order; IPv4 uses the first four bytes
    std::uint16_t Port = 0;
    std::string AddressText() const; // "127.0.0.1", "::1"
    std::string ToString() const;    // "127.0.0.1:3000", "[::1]:3000"
};

// Decides whether an accepted loopback connection is served; a refused one is closed without an
// answer. Called on the server's I/O thread, so it must be quick; an exception counts as refusal.
using HttpConnectionFilter = std::function<bool(const NetworkEndpoint& local, const NetworkEndpoint& peer)>;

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
// The 403 answer to a request the handler refuses: the header lines of the 500 answer with
// Content-Length 0 and no body; the same bytes for GET, POST and HEAD.
std::string FormatForbiddenAnswer();

// A fixed pool of two I/O threads serves every connection: accept, read and write never block
// them, and the handler runs there too (on either thread, so it must be thread-safe, and it must
// not wait for anything slow). The process gains those two threads whatever the number of
// connections.
class HttpServer final {
public:
    HttpServer(HttpHandler handler, HttpServerLimits limits = {});
    ~HttpServer(); // stops and waits for every connection to end
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void SetPort(std::uint16_t port);
    std::uint16_t Port() const; // the bound port once active (useful with port 0)
    // Binds all IPv4 addresses and listens (SO_REUSEADDR, the longest listen queue the system
    // allows); a taken port raises "Could not bind socket. Address and port are already in use.".
    // Also listens on [::1] at the same port where that can be bound; failing to is no error.
    // Setting the state it already has changes nothing. Switching off stops listening, ends every
    // connection and waits until no handler runs, so it must not be called from inside the handler.
    void SetActive(bool active);
    bool Active() const;
    // Applies to connections accepted from then on; an empty function serves every loopback peer.
    void SetConnectionFilter(HttpConnectionFilter filter);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
