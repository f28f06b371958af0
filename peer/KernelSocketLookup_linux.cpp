// The kernel's way of filing a TCP connection's sockets, shared by the two kinds of lookup.
#include "peer/KernelSocketLookup.h"

#include "core/FileDescriptor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace Peer {

namespace {

bool isV4Mapped(const KernelAddress& a) {
    return a.family == AF_INET6 && a.words[0] == 0 && a.words[1] == 0 && a.words[2] == htonl(0xffff);
}

KernelAddress unmapped(const KernelAddress& a) {
    KernelAddress v4;
    v4.family = AF_INET;
    v4.words[0] = a.words[3];
    return v4;
}

KernelAddress mapped(const KernelAddress& a) {
    KernelAddress v6;
    v6.family = AF_INET6;
    v6.words[2] = htonl(0xffff);
    v6.words[3] = a.words[0];
    return v6;
}

} // namespace

bool parseAddress(const std::string& text, KernelAddress& out) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        out.family = AF_INET;
        out.words[0] = v4.s_addr;
        return true;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        out.family = AF_INET6;
        std::memcpy(out.words, &v6, sizeof v6);
        return true;
    }
    return false;
}

KernelAddress toKernelAddress(const NetworkEndpoint& end) {
    KernelAddress out;
    out.family = end.isV6 ? AF_INET6 : AF_INET;
    std::memcpy(out.words, end.address.data(), end.isV6 ? 16 : 4);
    return out;
}

KernelAddress canonical(const KernelAddress& a) {
    return isV4Mapped(a) ? unmapped(a) : a;
}

// A dual-stack listener and dual-stack clients, for the tables to look in: A dual-stack listener sees an IPv4
// client with IPv4-mapped addresses; that client's socket is an IPv4 one, unless it was an IPv6 socket
// connecting to a mapped address. An IPv4 listener likewise sees a dual-stack IPv6 client (the
// default of some runtimes) as IPv4, while the kernel files that client's socket as IPv6.
int lookupsFor(const TcpConnectionEnds& ends, Lookup out[2]) {
    if (!ends.known || ends.peer.isV6 != ends.local.isV6)
        return 0;
    const KernelAddress peer = toKernelAddress(ends.peer);
    const KernelAddress local = toKernelAddress(ends.local);
    const std::uint16_t peerPort = ends.peer.port, localPort = ends.local.port;
    const Lookup asGiven{peer.family, peer, local, peerPort, localPort};
    if (isV4Mapped(peer) && isV4Mapped(local)) {
        out[0] = Lookup{AF_INET, unmapped(peer), unmapped(local), peerPort, localPort};
        out[1] = asGiven;
        return 2;
    }
    out[0] = asGiven;
    if (peer.family == AF_INET) {
        out[1] = Lookup{AF_INET6, mapped(peer), mapped(local), peerPort, localPort};
        return 2;
    }
    return 1;
}

// The states of a connected socket that still has its owner's uid. A listener, a closed socket
// in TIME_WAIT or a half-open request is not a peer's socket (the kernel reports uid 0 for some).
// A time-wait entry is known by its timer, whatever state it shows: one that closed from
// FIN_WAIT2 still reports FIN_WAIT2, with uid 0.
bool isConnectedState(unsigned state, unsigned timer) {
    if (timer == kTimeWaitTimer)
        return false;
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        return true;
    default:
        return false;
    }
}

bool readProcFile(const char* path, std::string& text, std::size_t limit) {
    text.clear();
    Core::FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    // Large reads: the kernel makes the text in as many passes as there are reads.
    constexpr std::size_t kChunk = 256 * 1024;
    for (;;) {
        const std::size_t have = text.size();
        text.resize(have + kChunk);
        const ssize_t got = ::read(fd.get(), text.data() + have, kChunk);
        text.resize(have + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (text.size() > limit)
            return false;
    }
}

} // namespace Peer
