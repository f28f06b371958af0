#pragma once
// What the server's I/O threads share and what outlives stopping and starting: the handler, the
// text of the "Server" line, the limits and the connection filter.

#include "net/HttpServer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class HttpServerSettings final {
public:
    HttpServerSettings(HttpHandler handler, std::string serverName, HttpServerLimits limits);

    void setFilter(HttpConnectionFilter filter);
    // Null when every loopback peer is served.
    std::shared_ptr<const HttpConnectionFilter> currentFilter();

    // The answer to a complete request: the handler's, or the 500 answer for its error; without
    // the body for HEAD.
    std::string answer(const HttpRequestInfo& received) const;

    const HttpServerLimits& limits() const { return limits_; }

private:
    const HttpHandler handler_;
    const std::string serverName_;
    HttpServerLimits limits_;
    std::mutex filterMutex_;
    std::shared_ptr<const HttpConnectionFilter> filter_;
    std::atomic<bool> hasFilter_{false};
};
