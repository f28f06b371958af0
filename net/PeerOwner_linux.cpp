// The owner of a connection's peer socket, from the kernel's socket diagnostics (an exact lookup of
// one connection over a netlink socket, as socket statistics tools do it) or, where netlink cannot
// be used, from /proc/net/tcp and /proc/net/tcp6.
#include "net/PeerOwner.h"

#include "core/FileDescriptor.h"
#include "net/KernelSocketLookup.h"
#include "net/SocketTables.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace {

enum class Answer { Found, NotFound, Unavailable };

struct DiagnosticsResult {
    Answer Kind = Answer::Unavailable;
    std::uint32_t Uid = 0;
};

// Compared in IPv4 form wherever either side is IPv4-mapped: the kernel reports a socket in the
// form of its own family, which need not be the family it was asked with.
bool SameAddress(int family, const __be32 kernel[4], const KernelAddress& expected) {
    KernelAddress reported;
    reported.Family = family;
    std::memcpy(reported.Words, kernel, (family == AF_INET ? 1 : 4) * sizeof(std::uint32_t));
    const KernelAddress a = Canonical(reported);
    const KernelAddress b = Canonical(expected);
    return a.Family == b.Family &&
           std::memcmp(a.Words, b.Words, (a.Family == AF_INET ? 1 : 4) * sizeof(std::uint32_t)) == 0;
}

// One exact lookup: the kernel answers within the send, so the reply is read without waiting.
DiagnosticsResult AskDiagnostics(const Lookup& lookup) {
    // One socket per thread, kept: the lookup runs for every connection, and the socket's making
    // and closing would cost as much as the question itself.
    thread_local const FileDescriptor nl(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    thread_local std::uint32_t sequence = 0;
    if (nl.get() < 0)
        return {};

    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Body;
    } request{};
    request.Header.nlmsg_len = sizeof request;
    request.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.Header.nlmsg_flags = NLM_F_REQUEST;
    request.Header.nlmsg_seq = ++sequence;
    request.Body.sdiag_family = static_cast<std::uint8_t>(lookup.Family);
    request.Body.sdiag_protocol = IPPROTO_TCP;
    request.Body.idiag_states = ~0u;
    // The peer's socket: its own end is the peer address, its remote end is ours.
    request.Body.id.idiag_sport = htons(lookup.PeerPort);
    request.Body.id.idiag_dport = htons(lookup.LocalPort);
    std::memcpy(request.Body.id.idiag_src, lookup.Peer.Words, sizeof lookup.Peer.Words);
    std::memcpy(request.Body.id.idiag_dst, lookup.Local.Words, sizeof lookup.Local.Words);
    request.Body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.Body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request))
        return {};

    alignas(nlmsghdr) char buffer[8192];
    // The kernel answers within the send; a reply to an earlier question that was never read
    // (a thread's socket is kept) is passed over by its sequence number.
    for (int datagram = 0; datagram < 8; ++datagram) {
        ssize_t got;
        do {
            got = ::recv(nl.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return {};
        std::uint32_t uid = 0;
        switch (ReadDiagnosticsAnswer(buffer, static_cast<std::size_t>(got), request.Header.nlmsg_seq, lookup, uid)) {
        case DiagnosticsAnswer::Found:
            return {Answer::Found, uid};
        case DiagnosticsAnswer::NotFound:
            return {Answer::NotFound, 0};
        case DiagnosticsAnswer::Unavailable:
            return {};
        case DiagnosticsAnswer::NoAnswer:
            break;
        }
    }
    return {};
}

DiagnosticsResult Diagnostics(const TcpConnectionEnds& ends) {
    Lookup lookups[2];
    const int count = Lookups(ends, lookups);
    if (count == 0)
        return {Answer::NotFound, 0};
    DiagnosticsResult result{Answer::NotFound, 0};
    for (int i = 0; i < count; ++i) {
        const DiagnosticsResult one = AskDiagnostics(lookups[i]);
        if (one.Kind == Answer::Found)
            return one;
        if (one.Kind == Answer::Unavailable)
            result.Kind = Answer::Unavailable;
    }
    return result;
}

// Every listening socket of one family from the socket diagnostics; false when they cannot be
// asked.
bool ListenersFromDiagnostics(int family, std::uint16_t port, std::vector<std::uint32_t>& owners) {
    const FileDescriptor nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0)
        return false;
    // Answers must not block forever should the kernel never finish.
    const timeval limit{2, 0};
    ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Body;
    } request{};
    request.Header.nlmsg_len = sizeof request;
    request.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.Header.nlmsg_seq = 1;
    request.Body.sdiag_family = static_cast<std::uint8_t>(family);
    request.Body.sdiag_protocol = IPPROTO_TCP;
    request.Body.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return false;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t got;
        do {
            got = ::recv(nl.get(), buffer, sizeof buffer, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return false;
        int left = static_cast<int>(got);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
#pragma GCC diagnostic pop
            if (header->nlmsg_type == NLMSG_DONE)
                return true;
            if (header->nlmsg_type == NLMSG_ERROR)
                return false;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (ntohs(found->id.idiag_sport) == port && found->idiag_state == TCP_LISTEN)
                owners.push_back(found->idiag_uid);
        }
    }
}

} // namespace

DiagnosticsAnswer ReadDiagnosticsAnswer(const void* datagram, std::size_t length, std::uint32_t sequence,
                                        const Lookup& lookup, std::uint32_t& uid) {
    int left = static_cast<int>(std::min<std::size_t>(length, INT32_MAX));
    // The kernel's macros compare its unsigned lengths with the int they take.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* header = static_cast<const nlmsghdr*>(datagram); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
#pragma GCC diagnostic pop
        if (header->nlmsg_seq != sequence)
            continue;
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return DiagnosticsAnswer::Unavailable;
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // No such socket is a definite answer; anything else means the lookup is not offered.
            return error->error == -ENOENT ? DiagnosticsAnswer::NotFound : DiagnosticsAnswer::Unavailable;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        const int family = found->idiag_family;
        const bool same = ntohs(found->id.idiag_sport) == lookup.PeerPort &&
                          ntohs(found->id.idiag_dport) == lookup.LocalPort &&
                          SameAddress(family, found->id.idiag_src, lookup.Peer) &&
                          SameAddress(family, found->id.idiag_dst, lookup.Local);
        if (!same || !IsConnectedState(found->idiag_state, found->idiag_timer))
            return DiagnosticsAnswer::NotFound;
        uid = found->idiag_uid;
        return DiagnosticsAnswer::Found;
    }
    return DiagnosticsAnswer::NoAnswer;
}

std::optional<std::uint32_t> PeerSocketOwnerFromDiagnostics(const TcpConnectionEnds& ends) {
    const DiagnosticsResult result = Diagnostics(ends);
    if (result.Kind != Answer::Found)
        return std::nullopt;
    return result.Uid;
}

std::optional<std::uint32_t> PeerSocketOwnerFromTables(const TcpConnectionEnds& ends) {
    Lookup lookups[2];
    const int count = Lookups(ends, lookups);
    for (int i = 0; i < count; ++i)
        if (const auto uid = OwnerFromTable(lookups[i]))
            return uid;
    return std::nullopt;
}

std::optional<std::uint32_t> PeerSocketOwner(const TcpConnectionEnds& ends) {
    const DiagnosticsResult result = Diagnostics(ends);
    switch (result.Kind) {
    case Answer::Found:
        return result.Uid;
    case Answer::NotFound:
        return std::nullopt;
    case Answer::Unavailable:
        break;
    }
    return PeerSocketOwnerFromTables(ends);
}

std::vector<std::uint32_t> ListeningSocketOwners(std::uint16_t port) {
    std::vector<std::uint32_t> owners;
    bool asked = ListenersFromDiagnostics(AF_INET, port, owners);
    // A kernel without IPv6 has no such table to ask.
    ListenersFromDiagnostics(AF_INET6, port, owners);
    if (!asked)
        return ListenersFromTables(port);
    return owners;
}

PeersAcceptedBy::PeersAcceptedBy(std::chrono::steady_clock::time_point when) {
    SetTableLookupsAcceptedBy(when);
}

PeersAcceptedBy::~PeersAcceptedBy() {
    SetTableLookupsAcceptedBy(std::nullopt);
}

std::uint64_t PeerTableReadings() {
    return TableReadings();
}

std::uint32_t OverflowUserId() {
    static const std::uint32_t uid = [] {
        std::string text;
        unsigned value = 0;
        if (ReadProcFile("/proc/sys/kernel/overflowuid", text, 64) &&
            std::sscanf(text.c_str(), "%u", &value) == 1)
            return static_cast<std::uint32_t>(value);
        return std::uint32_t{65534};
    }();
    return uid;
}

std::uint32_t ProcessUserId() {
    // The program never changes its user: asked once, not for every connection.
    static const std::uint32_t uid = ::geteuid();
    return uid;
}
