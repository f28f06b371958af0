#pragma once
// The browser endpoint's HTTP layer: one request per connection, answers written byte for byte
// by the wire helpers, nothing but loopback peers served.

#include "core/Exceptions.h"
#include "net/HttpWire.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
