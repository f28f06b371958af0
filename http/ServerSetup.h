#pragma once
// What the server's I/O threads share and what outlives stopping and starting: the handler, the
// text of the "Server" line, the limits and the connection filter.

#include "http/Server.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Http {

class ServerSetup final {
public:
    ServerSetup(Handler handler, std::string serverName, ServerLimits limits);

    void setFilter(ConnectionFilter filter);
    // Null when every loopback peer is served.
    std::shared_ptr<const ConnectionFilter> currentFilter();

    // The answer to a complete request: the handler's, or the 500 answer for its error; without
    // the body for HEAD.
    std::string respond(const Request& received) const;

    const ServerLimits& limits() const { return limits_; }

private:
    const Handler handler_;
    const std::string serverName_;
    ServerLimits limits_;
    // The filter may be set while the I/O threads take copies of it.
    std::mutex filterMutex_;
    std::shared_ptr<const ConnectionFilter> filter_;
    // Read by every connection without the lock: without a filter nothing is locked at all.
    std::atomic<bool> hasFilter_{false};
};

} // namespace Http
