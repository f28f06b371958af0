// The owner of a connection's peer socket, from the kernel's socket diagnostics (an exact lookup of
// one connection over a netlink socket, as socket statistics tools do it) or, where netlink cannot
// be used, from /proc/net/tcp and /proc/net/tcp6.
#include "peer/PeerOwner.h"

#include "core/FileDescriptor.h"
#include "peer/KernelSocketLookup.h"
#include "peer/SocketTables.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace Peer {

namespace {

enum class Answer { Found, NotFound, Unavailable };

struct DiagnosticsResult {
    Answer kind = Answer::Unavailable;
    std::uint32_t uid = 0;
};

// Hands each netlink message of one datagram to onMessage, in order, until it returns true (done);
// whether it did.
template <typename OnMessage>
bool forEachMessage(const void* datagram, std::size_t length, OnMessage&& onMessage) {
    int left = static_cast<int>(std::min<std::size_t>(length, INT32_MAX));
    // The kernel's macros compare its unsigned lengths with the int they take.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* header = static_cast<const nlmsghdr*>(datagram); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
#pragma GCC diagnostic pop
        if (onMessage(*header))
            return true;
    }
    return false;
}

// Receives the datagrams of the kernel's reply (at most `most`) and hands their messages to
// onMessage until it returns true (done); false when receiving fails or ends first.
template <std::size_t Size, typename OnMessage>
bool readReply(int fd, int flags, int most, OnMessage&& onMessage) {
    alignas(nlmsghdr) char buffer[Size];
    for (int datagram = 0; datagram < most; ++datagram) {
        ssize_t got;
        do {
            got = ::recv(fd, buffer, sizeof buffer, flags);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return false;
        if (forEachMessage(buffer, static_cast<std::size_t>(got), onMessage))
            return true;
    }
    return false;
}

// Compared in IPv4 form wherever either side is IPv4-mapped: the kernel reports a socket in the
// form of its own family, which need not be the family it was asked with.
bool sameAddress(int family, const __be32 kernel[4], const KernelAddress& expected) {
    KernelAddress reported;
    reported.family = family;
    std::memcpy(reported.words, kernel, (family == AF_INET ? 1 : 4) * sizeof(std::uint32_t));
    const KernelAddress a = canonical(reported);
    const KernelAddress b = canonical(expected);
    return a.family == b.family &&
           std::memcmp(a.words, b.words, (a.family == AF_INET ? 1 : 4) * sizeof(std::uint32_t)) == 0;
}

// A socket-diagnostics question about TCP sockets of one family in the given states; the caller
// fills in what else it asks (one socket's ends, or nothing for a dump).
struct DiagnosticsRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

DiagnosticsRequest diagnosticsRequest(int family, std::uint16_t flags, std::uint32_t sequence,
                                      std::uint32_t states) {
    DiagnosticsRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = flags;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = static_cast<std::uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = states;
    return request;
}

// The question about one connection's peer socket: its own end is the peer address, its remote
// end is ours.
DiagnosticsRequest exactRequest(const Lookup& lookup, std::uint32_t sequence) {
    DiagnosticsRequest request = diagnosticsRequest(lookup.family, NLM_F_REQUEST, sequence, ~0u);
    request.body.id.idiag_sport = htons(lookup.peerPort);
    request.body.id.idiag_dport = htons(lookup.localPort);
    std::memcpy(request.body.id.idiag_src, lookup.peer.words, sizeof lookup.peer.words);
    std::memcpy(request.body.id.idiag_dst, lookup.local.words, sizeof lookup.local.words);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// One socket per thread, kept: the lookup runs for every connection, and the socket's making
// and closing would cost as much as the question itself. Negative when none can be made.
int threadDiagnosticsSocket() {
    thread_local const Core::FileDescriptor nl(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    return nl.get();
}

std::uint32_t nextSequence(std::uint32_t count = 1) {
    thread_local std::uint32_t sequence = 0;
    const std::uint32_t first = sequence + 1;
    sequence += count;
    return first;
}

// Sends the questions, one after another in one datagram (the kernel answers each in turn,
// each in a datagram of its own, within the send).
bool sendQuestions(int nl, const DiagnosticsRequest* requests, std::size_t count) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const std::size_t bytes = count * sizeof(DiagnosticsRequest);
    ssize_t sent;
    do {
        sent = ::sendto(nl, requests, bytes, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes);
}

DiagnosticsResult toResult(DiagnosticsAnswer answer, std::uint32_t uid) {
    switch (answer) {
    case DiagnosticsAnswer::Found:
        return {Answer::Found, uid};
    case DiagnosticsAnswer::NotFound:
        return {Answer::NotFound, 0};
    case DiagnosticsAnswer::Unavailable:
    case DiagnosticsAnswer::NoAnswer:
        break;
    }
    return {};
}

// Exact lookups of several connections, asked in one datagram and answered in one receive (the
// kernel answers within the send); results[i] stays Unavailable for any question not answered.
// Answers to earlier questions that were never read (a thread's socket is kept) are passed
// over by their sequence numbers.
void askDiagnostics(const Lookup* lookups, std::size_t count, DiagnosticsResult* results) {
    constexpr std::size_t kMost = kMostOwnersAskedTogether;
    const int nl = threadDiagnosticsSocket();
    if (nl < 0 || count == 0 || count > kMost)
        return;
    const std::uint32_t first = nextSequence(static_cast<std::uint32_t>(count));
    DiagnosticsRequest requests[kMost];
    for (std::size_t i = 0; i < count; ++i)
        requests[i] = exactRequest(lookups[i], first + static_cast<std::uint32_t>(i));
    if (!sendQuestions(nl, requests, count))
        return;
    // Room for each answer (a socket's description is some two hundred bytes; a refusal repeats
    // the question) and for a few stale ones before them.
    constexpr std::size_t kDatagram = 1024;
    constexpr std::size_t kDatagrams = kMost + 8;
    static_assert(kDatagram * kDatagrams <= 64 * 1024, "kept on the stack");
    alignas(nlmsghdr) char buffers[kDatagrams][kDatagram];
    iovec parts[kDatagrams];
    mmsghdr messages[kDatagrams] = {};
    for (std::size_t i = 0; i < kDatagrams; ++i) {
        parts[i] = {buffers[i], kDatagram};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t answered = 0;
    // Normally one receive takes every answer; a few more cover stale answers ahead of them.
    for (int round = 0; round < 4 && answered < count; ++round) {
        int got;
        do {
            got = ::recvmmsg(nl, messages, kDatagrams, MSG_DONTWAIT, nullptr);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return;
        for (int d = 0; d < got; ++d) {
            if (messages[d].msg_hdr.msg_flags & MSG_TRUNC)
                continue; // its question stays unanswered
            forEachMessage(buffers[d], messages[d].msg_len, [&](const nlmsghdr& message) {
                const std::uint32_t index = message.nlmsg_seq - first;
                if (index >= count || results[index].kind != Answer::Unavailable)
                    return false;
                std::uint32_t uid = 0;
                const DiagnosticsAnswer answer =
                    readDiagnosticsAnswer(&message, message.nlmsg_len, message.nlmsg_seq, lookups[index], uid);
                if (answer != DiagnosticsAnswer::NoAnswer) {
                    results[index] = toResult(answer, uid);
                    // An unavailable answer is final too: counted, not asked for again here.
                    ++answered;
                }
                return false;
            });
        }
    }
}

// One exact lookup: the kernel answers within the send, so the reply is read without waiting.
DiagnosticsResult askDiagnostics(const Lookup& lookup) {
    DiagnosticsResult result;
    askDiagnostics(&lookup, 1, &result);
    return result;
}

DiagnosticsResult diagnostics(const TcpConnectionEnds& ends) {
    Lookup lookups[2];
    const int count = lookupsFor(ends, lookups);
    if (count == 0)
        return {Answer::NotFound, 0};
    DiagnosticsResult result{Answer::NotFound, 0};
    for (int i = 0; i < count; ++i) {
        const DiagnosticsResult one = askDiagnostics(lookups[i]);
        if (one.kind == Answer::Found)
            return one;
        if (one.kind == Answer::Unavailable)
            result.kind = Answer::Unavailable;
    }
    return result;
}

// Every listening socket of one family from the socket diagnostics; false when they cannot be
// asked.
bool listenersFromDiagnostics(int family, std::uint16_t port, std::vector<std::uint32_t>& owners) {
    const Core::FileDescriptor nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0)
        return false;
    // Answers must not block forever should the kernel never finish.
    const timeval limit{2, 0};
    ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const DiagnosticsRequest request =
        diagnosticsRequest(family, NLM_F_REQUEST | NLM_F_DUMP, 1, 1u << TCP_LISTEN);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return false;
    bool complete = false;
    readReply<32768>(nl.get(), 0, INT32_MAX, [&](const nlmsghdr& message) {
        if (message.nlmsg_type == NLMSG_DONE || message.nlmsg_type == NLMSG_ERROR) {
            complete = message.nlmsg_type == NLMSG_DONE;
            return true;
        }
        if (message.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            message.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(&message));
            if (ntohs(found->id.idiag_sport) == port && found->idiag_state == TCP_LISTEN)
                owners.push_back(found->idiag_uid);
        }
        return false;
    });
    return complete;
}

} // namespace

TcpConnectionEnds::TcpConnectionEnds(const std::string& localAddress, std::uint16_t localPort,
                                     const std::string& peerAddress, std::uint16_t peerPort) {
    KernelAddress localKernel, peerKernel;
    known = parseAddress(localAddress, localKernel) && parseAddress(peerAddress, peerKernel);
    if (!known)
        return;
    const auto toEnd = [](const KernelAddress& address, std::uint16_t port) {
        NetworkEndpoint end;
        end.isV6 = address.family == AF_INET6;
        std::memcpy(end.address.data(), address.words, end.isV6 ? 16 : 4);
        end.port = port;
        return end;
    };
    local = toEnd(localKernel, localPort);
    peer = toEnd(peerKernel, peerPort);
}

DiagnosticsAnswer readDiagnosticsAnswer(const void* datagram, std::size_t length, std::uint32_t sequence,
                                        const Lookup& lookup, std::uint32_t& uid) {
    DiagnosticsAnswer answer = DiagnosticsAnswer::NoAnswer;
    forEachMessage(datagram, length, [&](const nlmsghdr& header) {
        if (header.nlmsg_seq != sequence)
            return false;
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (header.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                answer = DiagnosticsAnswer::Unavailable;
                return true;
            }
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(&header));
            // No such socket is a definite answer; anything else means the lookup is not offered.
            answer = error->error == -ENOENT ? DiagnosticsAnswer::NotFound : DiagnosticsAnswer::Unavailable;
            return true;
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return false;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
        const int family = found->idiag_family;
        const bool same = ntohs(found->id.idiag_sport) == lookup.peerPort &&
                          ntohs(found->id.idiag_dport) == lookup.localPort &&
                          sameAddress(family, found->id.idiag_src, lookup.peer) &&
                          sameAddress(family, found->id.idiag_dst, lookup.local);
        if (!same || !isConnectedState(found->idiag_state, found->idiag_timer)) {
            answer = DiagnosticsAnswer::NotFound;
        } else {
            uid = found->idiag_uid;
            answer = DiagnosticsAnswer::Found;
        }
        return true;
    });
    return answer;
}

std::optional<std::uint32_t> peerSocketOwnerFromDiagnostics(const TcpConnectionEnds& ends) {
    const DiagnosticsResult result = diagnostics(ends);
    if (result.kind != Answer::Found)
        return std::nullopt;
    return result.uid;
}

std::optional<std::uint32_t> peerSocketOwnerFromTables(const TcpConnectionEnds& ends) {
    Lookup lookups[2];
    const int count = lookupsFor(ends, lookups);
    for (int i = 0; i < count; ++i)
        if (const auto uid = ownerFromTable(lookups[i]))
            return uid;
    return std::nullopt;
}

std::vector<std::optional<std::uint32_t>> peerSocketOwners(std::span<const TcpConnectionEnds> ends) {
    std::vector<std::optional<std::uint32_t>> owners(ends.size());
    for (std::size_t start = 0; start < ends.size(); start += kMostOwnersAskedTogether) {
        const std::size_t count = std::min(kMostOwnersAskedTogether, ends.size() - start);
        Lookup first[kMostOwnersAskedTogether];
        DiagnosticsResult results[kMostOwnersAskedTogether];
        bool asked[kMostOwnersAskedTogether] = {};
        std::size_t questions = 0;
        for (std::size_t i = 0; i < count; ++i) {
            Lookup both[2];
            if (lookupsFor(ends[start + i], both) == 0)
                continue;
            first[questions++] = both[0];
            asked[i] = true;
        }
        if (questions > 0)
            askDiagnostics(first, questions, results);
        std::size_t question = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!asked[i])
                continue;
            const DiagnosticsResult& result = results[question++];
            // Found at the first try; anything else takes the whole way, one by one.
            owners[start + i] = result.kind == Answer::Found ? std::optional(result.uid)
                                                             : peerSocketOwner(ends[start + i]);
        }
    }
    return owners;
}

std::optional<std::uint32_t> peerSocketOwner(const TcpConnectionEnds& ends) {
    const DiagnosticsResult result = diagnostics(ends);
    switch (result.kind) {
    case Answer::Found:
        return result.uid;
    case Answer::NotFound:
        return std::nullopt;
    case Answer::Unavailable:
        break;
    }
    return peerSocketOwnerFromTables(ends);
}

std::vector<std::uint32_t> listeningSocketOwners(std::uint16_t port) {
    std::vector<std::uint32_t> owners;
    bool asked = listenersFromDiagnostics(AF_INET, port, owners);
    // A kernel without IPv6 has no such table to ask.
    listenersFromDiagnostics(AF_INET6, port, owners);
    if (!asked)
        return listenersFromTables(port);
    return owners;
}

PeersAcceptedBy::PeersAcceptedBy(std::chrono::steady_clock::time_point when) {
    setTableLookupsAcceptedBy(when);
}

PeersAcceptedBy::~PeersAcceptedBy() {
    setTableLookupsAcceptedBy(std::nullopt);
}

std::uint64_t peerTableReadings() {
    return tableReadings();
}

std::uint32_t overflowUserId() {
    static const std::uint32_t uid = [] {
        std::string text;
        unsigned value = 0;
        if (readProcFile("/proc/sys/kernel/overflowuid", text, 64) &&
            std::sscanf(text.c_str(), "%u", &value) == 1)
            return static_cast<std::uint32_t>(value);
        return std::uint32_t{65534};
    }();
    return uid;
}

std::uint32_t processUserId() {
    // The program never changes its user: asked once, not for every connection.
    static const std::uint32_t uid = ::geteuid();
    return uid;
}

} // namespace Peer
