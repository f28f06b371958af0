#include "http/ListeningSockets.h"

#include "core/Exceptions.h"
#include "peer/PeerOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace Http {

namespace {

// A short listen queue drops connection attempts (each costing the client a second before it
// tries again) even while they are accepted at once, so the queue is as long as the system allows.
constexpr int kListenBacklog = SOMAXCONN;
// With port 0, attempts at a port that is free on both addresses.
constexpr int kFreePortAttempts = 8;
// A connection is handed over when its first data arrive, so a browser's request is read and
// answered in one go instead of waiting for a second turn of the event loop; one that sends
// nothing is handed over after this many seconds all the same (the kernel's first resend of its
// handshake), and the idle and whole-request limits apply to it from then on.
constexpr int kSecondsToWaitForData = 1;

// A non-blocking listening socket on address, or an invalid one with errno set.
Core::FileDescriptor listen(int family, const sockaddr* address, socklen_t length) {
    Core::FileDescriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return fd;
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &kSecondsToWaitForData,
                 sizeof kSecondsToWaitForData);
    if (family == AF_INET6)
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd.get(), address, length) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
        const int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

// Whether the listener that holds the IPv6 loopback at port is our own user's: every listener
// at the port is ours, the IPv4 one just made among them, and there is one besides it. An
// owner the kernel cannot name, or a socket bound without listening (in no table), is not.
bool ownUserHoldsTheRest(std::uint16_t port) {
    const std::vector<std::uint32_t> owners = Peer::listeningSocketOwners(port);
    const std::uint32_t self = Peer::processUserId();
    return owners.size() >= 2 && self != Peer::overflowUserId() &&
           std::all_of(owners.begin(), owners.end(), [self](std::uint32_t uid) { return uid == self; });
}

[[noreturn]] void throwBindError(int error) {
    if (error == EADDRINUSE)
        throw Core::Exception("Could not bind socket. Address and port are already in use.");
    throw Core::SystemError::fromErrno(error);
}

} // namespace

ListeningSockets::ListeningSockets(std::uint16_t port) {
    for (int attempt = 1;; ++attempt) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(port);
        Core::FileDescriptor fd4 = listen(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
        if (!fd4)
            throwBindError(errno);
        socklen_t length = sizeof v4;
        ::getsockname(fd4.get(), reinterpret_cast<sockaddr*>(&v4), &length);
        const std::uint16_t bound = ntohs(v4.sin_port);

        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(bound);
        Core::FileDescriptor fd6 = listen(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
        const int error = errno;
        if (!fd6 && error == EADDRINUSE && port == 0 && attempt < kFreePortAttempts)
            continue; // the system's pick is free on IPv4 only: another pick
        // Our own program there (a test server, a second copy) leaves IPv4 to us: the worklists
        // reach 127.0.0.1, and browsers fall back to it for "localhost".
        const bool ownHolder = !fd6 && error == EADDRINUSE && port != 0 && ownUserHoldsTheRest(bound);
        if (!fd6 && error != EADDRNOTAVAIL && error != EAFNOSUPPORT && !ownHolder)
            throwBindError(error);
        if (ownHolder)
            v6Holder_ = Peer::processUserId();
        sockets_.push_back(std::move(fd4));
        if (fd6)
            sockets_.push_back(std::move(fd6));
        port_ = bound;
        return;
    }
}

std::vector<int> ListeningSockets::descriptors() const {
    std::vector<int> out;
    for (const Core::FileDescriptor& fd : sockets_)
        out.push_back(fd.get());
    return out;
}

} // namespace Http
