// The kernel's way of filing a TCP connection's sockets, shared by the two kinds of lookup.
#include "net/KernelSocketLookup.h"

#include "core/FileDescriptor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

bool IsV4Mapped(const KernelAddress& a) {
    return a.Family == AF_INET6 && a.Words[0] == 0 && a.Words[1] == 0 && a.Words[2] == htonl(0xffff);
}

KernelAddress Unmapped(const KernelAddress& a) {
    KernelAddress v4;
    v4.Family = AF_INET;
    v4.Words[0] = a.Words[3];
    return v4;
}

KernelAddress Mapped(const KernelAddress& a) {
    KernelAddress v6;
    v6.Family = AF_INET6;
    v6.Words[2] = htonl(0xffff);
    v6.Words[3] = a.Words[0];
    return v6;
}

} // namespace

bool ParseAddress(const std::string& text, KernelAddress& out) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        out.Family = AF_INET;
        out.Words[0] = v4.s_addr;
        return true;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        out.Family = AF_INET6;
        std::memcpy(out.Words, &v6, sizeof v6);
        return true;
    }
    return false;
}

KernelAddress Canonical(const KernelAddress& a) {
    return IsV4Mapped(a) ? Unmapped(a) : a;
}

// A dual-stack listener and dual-stack clients, for the tables to look in: A dual-stack listener sees an IPv4
// client with IPv4-mapped addresses; that client's socket is an IPv4 one, unless it was an IPv6 socket
// connecting to a mapped address. An IPv4 listener likewise sees a dual-stack IPv6 client (the
// default of some runtimes) as IPv4, while the kernel files that client's socket as IPv6.
int Lookups(const TcpConnectionEnds& ends, Lookup out[2]) {
    KernelAddress peer, local;
    if (!ParseAddress(ends.PeerAddress, peer) || !ParseAddress(ends.LocalAddress, local) ||
        peer.Family != local.Family)
        return 0;
    const Lookup asGiven{peer.Family, peer, local, ends.PeerPort, ends.LocalPort};
    if (IsV4Mapped(peer) && IsV4Mapped(local)) {
        out[0] = Lookup{AF_INET, Unmapped(peer), Unmapped(local), ends.PeerPort, ends.LocalPort};
        out[1] = asGiven;
        return 2;
    }
    out[0] = asGiven;
    if (peer.Family == AF_INET) {
        out[1] = Lookup{AF_INET6, Mapped(peer), Mapped(local), ends.PeerPort, ends.LocalPort};
        return 2;
    }
    return 1;
}

// The states of a connected socket that still has its owner's uid. A listener, a closed socket
// in TIME_WAIT or a half-open request is not a peer's socket (the kernel reports uid 0 for some).
// A time-wait entry is known by its timer, whatever state it shows: one that closed from
// FIN_WAIT2 still reports FIN_WAIT2, with uid 0.
bool IsConnectedState(unsigned state, unsigned timer) {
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

bool ReadProcFile(const char* path, std::string& text, std::size_t limit) {
    text.clear();
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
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
