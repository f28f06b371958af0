/*
 * Reads the socket-activation variables into a list of descriptors numbered from 3, each named
 * from a colon-separated list. parseActivationSockets applies the rules to the values it is given.
 * takeActivationSockets feeds it the environment and this process's id, then removes the variables
 * and marks each descriptor close-on-exec.
 */
#include "http/ActivationSockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace Http {

namespace {
constexpr int kFirstDescriptor = 3; // SD_LISTEN_FDS_START
// More than any unit of ours names; a larger count is a fault, not a list to walk.
constexpr long kMostDescriptors = 64;

bool parseNumber(const char* text, long& value) {
    if (!text || !*text)
        return false;
    const char* end = text + std::strlen(text);
    const auto [ptr, error] = std::from_chars(text, end, value);
    // Only a whole non-negative decimal passes: "12" does, while "12x", "+12", "-1" and "" fail.
    return error == std::errc() && ptr == end && value >= 0;
}
} // namespace

std::vector<ActivationSocket> parseActivationSockets(const char* listenPid, const char* listenFds,
                                                     const char* listenFdNames, long ownPid) {
    long pid = 0;
    long count = 0;
    // A pid mismatch means the variables were meant for another process, so nothing is taken. A
    // count of 0 gives an empty list.
    if (!parseNumber(listenPid, pid) || pid != ownPid || !parseNumber(listenFds, count) ||
        count > kMostDescriptors)
        return {};
    std::vector<ActivationSocket> sockets;
    std::string names = listenFdNames ? listenFdNames : "";
    std::size_t start = 0;
    for (long i = 0; i < count; ++i) {
        ActivationSocket socket;
        socket.fd = kFirstDescriptor + static_cast<int>(i);
        // start moves past each colon; after the last name it is set beyond the end, so later
        // sockets get no name. For example, "http::registration" with count 4 gives "http",
        // "unknown", "registration", "unknown".
        if (listenFdNames && start <= names.size()) {
            const std::size_t colon = names.find(':', start);
            socket.name = names.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            start = colon == std::string::npos ? names.size() + 1 : colon + 1;
        }
        if (socket.name.empty())
            socket.name = "unknown";
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

std::vector<ActivationSocket> takeActivationSockets() {
    // The values are read before unsetenv, because getenv's pointers need not survive the
    // variables' removal.
    std::vector<ActivationSocket> sockets = parseActivationSockets(
        std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), std::getenv("LISTEN_FDNAMES"), ::getpid());
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    for (const ActivationSocket& socket : sockets) {
        // A descriptor that is not open makes F_GETFD fail and is left as it is, but it stays in
        // the list.
        const int flags = ::fcntl(socket.fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(socket.fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return sockets;
}

} // namespace Http
