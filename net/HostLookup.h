#pragma once
// Host name lookups that give up at a deadline. The system's resolver cannot be interrupted, so
// a lookup runs on a helper thread and a caller whose deadline passes leaves it behind. There is
// at most one helper thread, started when a lookup is wanted and ended when none waits, so a
// name server that never answers holds one thread however many calls give up on it (later
// lookups wait behind the one it holds, each under its own deadline).

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace Net {

class HostLookup final {
public:
    enum class Outcome {
        Found,
        NotFound,     // no such name, or the name servers gave up
        TimedOut,     // no answer by the deadline
        SystemFailure // SystemError holds errno
    };

    struct Result {
        Outcome result = Outcome::NotFound;
        int systemError = 0;
        std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    };

    // The TCP endpoints of host at port (both address families). An address in numeric form
    // is taken as it is, without the helper.
    static Result resolve(const std::string& host, int port, std::chrono::steady_clock::time_point deadline);
};

} // namespace Net
