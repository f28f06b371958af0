// The owner of a connection's peer socket, from the kernel's socket diagnostics (an exact lookup of
// one connection over a netlink socket, as socket statistics tools do it) or, where netlink cannot
// be used, from /proc/net/tcp and /proc/net/tcp6.
#include "net/PeerOwner.h"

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

// An address as the kernel keeps it: four 32-bit words in network byte order; IPv4 uses the first.
struct KernelAddress {
    int Family = AF_UNSPEC;
    std::uint32_t Words[4] = {};
};

// One way the peer's socket can be filed in the kernel: the family of its table and the two
// addresses as that table holds them.
struct Lookup {
    int Family = AF_UNSPEC;
    KernelAddress Peer;
    KernelAddress Local;
    std::uint16_t PeerPort = 0;
    std::uint16_t LocalPort = 0;
};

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

// An IPv4-mapped address in its IPv4 form; every other address as it is.
KernelAddress Canonical(const KernelAddress& a) {
    return IsV4Mapped(a) ? Unmapped(a) : a;
}

// The tables to look in, most likely first. A dual-stack listener sees an IPv4 client with
// IPv4-mapped addresses; that client's socket is an IPv4 one, unless it was an IPv6 socket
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
bool IsConnectedState(unsigned state) {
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

class FileDescriptor final {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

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
    if (nl.Get() < 0)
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
        sent = ::sendto(nl.Get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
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
            got = ::recv(nl.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return {};

        int left = static_cast<int>(got);
        // The kernel's macros compare its unsigned lengths with the int they take.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
#pragma GCC diagnostic pop
            if (header->nlmsg_seq != request.Header.nlmsg_seq)
                continue;
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return {};
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // No such socket is a definite answer; anything else means the lookup is not
                // offered.
                return {error->error == -ENOENT ? Answer::NotFound : Answer::Unavailable, 0};
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            const int family = found->idiag_family;
            const bool same = ntohs(found->id.idiag_sport) == lookup.PeerPort &&
                              ntohs(found->id.idiag_dport) == lookup.LocalPort &&
                              SameAddress(family, found->id.idiag_src, lookup.Peer) &&
                              SameAddress(family, found->id.idiag_dst, lookup.Local);
            if (!same || !IsConnectedState(found->idiag_state))
                return {Answer::NotFound, 0};
            return {Answer::Found, found->idiag_uid};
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

// A table of more sockets than this is not read for a connection: reading it would cost every
// connection as much as the sockets that others hold (some 7 ms per thousand sockets). The
// kernel's socket counts say so without reading the table; the byte limit backs them up.
constexpr unsigned kMaxTableSockets = 4000;
constexpr std::size_t kMaxTableBytes = 1024 * 1024;
// How long after it ends one reading serves the connections accepted before it began.
constexpr auto kReadingServes = std::chrono::milliseconds(5);

// The whole of a /proc file (its size is not known in advance). False when it cannot be read
// or is longer than limit.
bool ReadProcFile(const char* path, std::string& text, std::size_t limit) {
    text.clear();
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    // Large reads: the kernel makes the text in as many passes as there are reads.
    constexpr std::size_t kChunk = 256 * 1024;
    for (;;) {
        const std::size_t have = text.size();
        text.resize(have + kChunk);
        const ssize_t got = ::read(fd.Get(), text.data() + have, kChunk);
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

// The number of TCP sockets a reading of either table walks through (the kernel goes through
// all of them, both families and those in TIME_WAIT, for each table), from the kernel's socket
// counts; no value when those cannot be read.
std::optional<unsigned> TableSockets() {
    std::string text;
    unsigned inUse = 0, timeWait = 0, inUse6 = 0;
    if (!ReadProcFile("/proc/net/sockstat", text, 64 * 1024))
        return std::nullopt;
    const std::size_t tcp = text.find("\nTCP: ");
    if (tcp == std::string::npos ||
        std::sscanf(text.c_str() + tcp, "\nTCP: inuse %u orphan %*u tw %u", &inUse, &timeWait) != 2)
        return std::nullopt;
    // Without IPv6 there are no IPv6 sockets to count.
    if (ReadProcFile("/proc/net/sockstat6", text, 64 * 1024)) {
        if (const std::size_t tcp6 = text.find("TCP6: "); tcp6 != std::string::npos)
            std::sscanf(text.c_str() + tcp6, "TCP6: inuse %u", &inUse6);
    }
    return inUse + inUse6 + timeWait;
}

// "0100007F:0BB8": the kernel prints each address word as a host-order number and the port in hex.
std::string TableEnd(const KernelAddress& address, std::uint16_t port) {
    char text[48];
    int used = 0;
    const int words = address.Family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; ++i)
        used += std::snprintf(text + used, sizeof text - used, "%08X", address.Words[i]);
    std::snprintf(text + used, sizeof text - used, ":%04X", port);
    return text;
}

// One socket of a table: its state and owner.
struct TableEntry {
    unsigned State = 0;
    std::uint32_t Uid = 0;
};

// The last reading of one table, shared by the I/O threads, indexed by the two ends of each
// socket ("<its end> <remote end>" as the table prints them), so that each lookup it serves
// costs next to nothing.
struct TableReading {
    std::chrono::steady_clock::time_point Began, Ended;
    bool Done = false;
    bool Usable = false; // read whole and within the limits
    std::unordered_map<std::string, TableEntry> Sockets;
};

std::mutex g_tableLock;
TableReading g_tables[2]; // /proc/net/tcp, /proc/net/tcp6
std::atomic<std::uint64_t> g_tableReadings{0};

// Fills the index from the table's text: after the line number come the socket's end, the
// remote end, the state, the queues, the timer, the retransmits and the uid, separated by blanks.
void IndexTable(const std::string& text, std::unordered_map<std::string, TableEntry>& sockets) {
    sockets.clear();
    std::size_t at = text.find('\n'); // past the heading
    while (at != std::string::npos && at + 1 < text.size()) {
        const std::size_t end = std::min(text.find('\n', at + 1), text.size());
        std::string_view fields[8];
        std::size_t count = 0;
        for (std::size_t i = at + 1; i < end && count < 8;) {
            while (i < end && text[i] == ' ')
                ++i;
            const std::size_t start = i;
            while (i < end && text[i] != ' ')
                ++i;
            if (i > start)
                fields[count++] = std::string_view(text).substr(start, i - start);
        }
        at = end < text.size() ? end : std::string::npos;
        if (count < 8)
            continue;
        TableEntry entry;
        entry.State = static_cast<unsigned>(std::strtoul(std::string(fields[3]).c_str(), nullptr, 16));
        entry.Uid = static_cast<std::uint32_t>(std::strtoul(std::string(fields[7]).c_str(), nullptr, 10));
        std::string key(fields[1]);
        key += ' ';
        key += fields[2];
        // A connection's ends may also be listed for an earlier one now in TIME_WAIT.
        const auto [listed, added] = sockets.emplace(std::move(key), entry);
        if (!added && !IsConnectedState(listed->second.State))
            listed->second = entry;
    }
}

// The uid of the socket with these two ends, if the reading lists it in a connected state.
std::optional<std::uint32_t> FindInTable(const TableReading& table, const std::string& key, bool& listed) {
    const auto found = table.Sockets.find(key);
    listed = found != table.Sockets.end();
    if (!listed || !IsConnectedState(found->second.State))
        return std::nullopt;
    return found->second.Uid;
}

std::optional<std::uint32_t> FromTable(const Lookup& lookup) {
    const auto asked = std::chrono::steady_clock::now();
    // The peer's socket lists the peer's end first, then ours; both are unique to this connection.
    const std::string key =
        TableEnd(lookup.Peer, lookup.PeerPort) + " " + TableEnd(lookup.Local, lookup.LocalPort);
    const bool v4 = lookup.Family == AF_INET;
    std::lock_guard guard(g_tableLock);
    TableReading& table = g_tables[v4 ? 0 : 1];
    // A connection accepted before a reading began is in it, if it is still there. A reading
    // that ended a few milliseconds ago serves every connection it lists; one that began after
    // this question was asked (another thread's, while this one waited) also answers for those
    // it does not list.
    if (table.Done && asked - table.Ended <= kReadingServes) {
        if (!table.Usable)
            return std::nullopt;
        bool listed = false;
        const auto uid = FindInTable(table, key, listed);
        if (listed || table.Began >= asked)
            return uid;
    }
    table.Began = std::chrono::steady_clock::now();
    table.Done = true;
    const std::optional<unsigned> sockets = TableSockets();
    std::string text;
    table.Usable = (!sockets || *sockets <= kMaxTableSockets) &&
                   ReadProcFile(v4 ? "/proc/net/tcp" : "/proc/net/tcp6", text, kMaxTableBytes);
    if (table.Usable)
        IndexTable(text, table.Sockets);
    else
        std::unordered_map<std::string, TableEntry>().swap(table.Sockets); // keeps no memory
    table.Ended = std::chrono::steady_clock::now();
    ++g_tableReadings;
    bool listed = false;
    return table.Usable ? FindInTable(table, key, listed) : std::nullopt;
}

// One line of a TCP table: its local end and state and its owner.
struct TableLine {
    std::uint16_t LocalPort = 0;
    unsigned State = 0;
    std::uint32_t Uid = 0;
};

bool ParseTableLine(const char* line, TableLine& out) {
    unsigned port = 0, state = 0, uid = 0;
    if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %u", &port, &state,
                    &uid) != 3)
        return false;
    out = {static_cast<std::uint16_t>(port), state, uid};
    return true;
}

std::vector<std::uint32_t> ListenersFromTables(std::uint16_t port) {
    std::vector<std::uint32_t> owners;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::string text;
        // Asked once, when the port is found taken: the whole table, however large.
        if (!ReadProcFile(path, text, std::string().max_size()))
            continue;
        for (std::size_t start = text.find('\n'); start != std::string::npos && start + 1 < text.size();
             start = text.find('\n', start + 1)) {
            TableLine line;
            if (ParseTableLine(text.c_str() + start + 1, line) && line.LocalPort == port &&
                line.State == TCP_LISTEN)
                owners.push_back(line.Uid);
        }
    }
    return owners;
}

// Every listening socket of one family from the socket diagnostics; false when they cannot be
// asked.
bool ListenersFromDiagnostics(int family, std::uint16_t port, std::vector<std::uint32_t>& owners) {
    const FileDescriptor nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.Get() < 0)
        return false;
    // Answers must not block forever should the kernel never finish.
    const timeval limit{2, 0};
    ::setsockopt(nl.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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
    if (::sendto(nl.Get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request))
        return false;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t got;
        do {
            got = ::recv(nl.Get(), buffer, sizeof buffer, 0);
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
        if (const auto uid = FromTable(lookups[i]))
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

std::uint64_t PeerTableReadings() {
    return g_tableReadings;
}

std::uint32_t OverflowUserId() {
    static const std::uint32_t uid = [] {
        std::string text;
        unsigned value = 0;
        if (ReadProcFile("/proc/sys/kernel/overflowuid", text, 64) && std::sscanf(text.c_str(), "%u", &value) == 1)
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
