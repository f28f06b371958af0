/*
 * Takes the listening sockets a service manager passes through LISTEN_PID, LISTEN_FDS and
 * LISTEN_FDNAMES, numbering them from descriptor 3 and pairing each with its colon-separated name.
 * TakeActivationSockets reads the variables once, removes them from the environment and marks each
 * descriptor close-on-exec.
 */
#include "net/ActivationSockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int kFirstDescriptor = 3; // SD_LISTEN_FDS_START
// More than any unit of ours names; a larger count is a fault, not a list to walk.
constexpr long kMostDescriptors = 64;

// Accepts only a whole, non-negative decimal number: null, empty, trailing characters, a sign or a
// value beyond long all give false.
bool ParseNumber(const char* text, long& value) {
    if (!text || !*text)
        return false;
    const char* end = text + std::strlen(text);
    const auto [ptr, error] = std::from_chars(text, end, value);
    return error == std::errc() && ptr == end && value >= 0;
}
} // namespace

std::vector<ActivationSocket> ParseActivationSockets(const char* listenPid, const char* listenFds,
                                                     const char* listenFdNames, long ownPid) {
    long pid = 0;
    long count = 0;
    // A pid other than ours means the variables were set for another process, so nothing is taken;
    // a count of 0 also gives an empty list.
    if (!ParseNumber(listenPid, pid) || pid != ownPid || !ParseNumber(listenFds, count) ||
        count > kMostDescriptors)
        return {};
    std::vector<ActivationSocket> sockets;
    std::string names = listenFdNames ? listenFdNames : "";
    std::size_t start = 0;
    for (long i = 0; i < count; ++i) {
        ActivationSocket socket;
        socket.Fd = kFirstDescriptor + static_cast<int>(i);
        // For example names "web:admin" with count 3 gives "web" (start 4), "admin" (start 10,
        // past size 9), then "unknown", because a start beyond the string skips the split; an
        // empty piece such as in "a::b" also becomes "unknown".
        if (listenFdNames && start <= names.size()) {
            const std::size_t colon = names.find(':', start);
            socket.Name = names.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            start = colon == std::string::npos ? names.size() + 1 : colon + 1;
        }
        if (socket.Name.empty())
            socket.Name = "unknown";
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

std::vector<ActivationSocket> TakeActivationSockets() {
    std::vector<ActivationSocket> sockets = ParseActivationSockets(
        std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), std::getenv("LISTEN_FDNAMES"), ::getpid());
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Close-on-exec keeps these descriptors out of programs this process executes; a descriptor
    // whose flags cannot be read is left as it is.
    for (const ActivationSocket& socket : sockets) {
        const int flags = ::fcntl(socket.Fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(socket.Fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return sockets;
}
