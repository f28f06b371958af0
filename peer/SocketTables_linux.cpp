// The TCP tables: one reading, indexed, serves every connection looked up within a few
// milliseconds of it; a table larger than 200,000 sockets is not read for a connection.
#include "peer/SocketTables.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Peer {

namespace {

// A table of more sockets than this is not read for a connection: far beyond what a desktop
// holds (15,000 sockets read in some 200 ms on a small machine, once for a whole burst of
// connections), it bounds what one reading can cost. The kernel's socket counts say so without
// reading the table; the byte limit (some 150 bytes a socket) backs them up.
constexpr unsigned kMaxTableSockets = 200000;
constexpr std::size_t kMaxTableBytes = 32 * 1024 * 1024;
// How long after it ends one reading serves the connections accepted before it began.
constexpr auto kReadingServes = std::chrono::milliseconds(5);

// The number of TCP sockets a reading of either table walks through (the kernel goes through
// all of them, both families and those in TIME_WAIT, for each table), from the kernel's socket
// counts; no value when those cannot be read.
std::optional<unsigned> tableSockets() {
    std::string text;
    unsigned inUse = 0, timeWait = 0, inUse6 = 0;
    if (!readProcFile("/proc/net/sockstat", text, 64 * 1024))
        return std::nullopt;
    const std::size_t tcp = text.find("\nTCP: ");
    if (tcp == std::string::npos ||
        std::sscanf(text.c_str() + tcp, "\nTCP: inuse %u orphan %*u tw %u", &inUse, &timeWait) != 2)
        return std::nullopt;
    // Without IPv6 there are no IPv6 sockets to count.
    if (readProcFile("/proc/net/sockstat6", text, 64 * 1024)) {
        if (const std::size_t tcp6 = text.find("TCP6: "); tcp6 != std::string::npos)
            std::sscanf(text.c_str() + tcp6, "TCP6: inuse %u", &inUse6);
    }
    return inUse + inUse6 + timeWait;
}

// "0100007F:0BB8": the kernel prints each address word as a host-order number and the port in hex.
std::string tableEnd(const KernelAddress& address, std::uint16_t port) {
    char text[48];
    int used = 0;
    const int words = address.family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; ++i)
        used += std::snprintf(text + used, sizeof text - used, "%08X", address.words[i]);
    std::snprintf(text + used, sizeof text - used, ":%04X", port);
    return text;
}

// One socket of a table: its state and owner.
struct TableEntry {
    unsigned state = 0;
    unsigned timer = 0;
    std::uint32_t uid = 0;
};

// The last reading of one table, shared by the I/O threads, indexed by the two ends of each
// socket ("<its end> <remote end>" as the table prints them), so that each lookup it serves
// costs next to nothing.
struct TableReading {
    std::chrono::steady_clock::time_point began, ended;
    bool done = false;
    bool usable = false; // read whole and within the limits
    std::uint16_t port = 0; // only sockets connected to this port of ours are indexed
    std::unordered_map<std::string, TableEntry> sockets;
};

thread_local std::optional<std::chrono::steady_clock::time_point> t_acceptedBy;

// The I/O threads share the readings, so that one reading serves a burst on either thread.
std::mutex g_tableLock;
TableReading g_tables[2]; // /proc/net/tcp, /proc/net/tcp6
// Counted under g_tableLock, read without it by tableReadings() on any thread.
std::atomic<std::uint64_t> g_tableReadings{0};

// The port of a table end ("0100007F:0BB8"), or -1 when the text is no end.
long endPort(std::string_view end) {
    const std::size_t colon = end.rfind(':');
    if (colon == std::string_view::npos || end.size() - colon != 5)
        return -1;
    long port = 0;
    for (char c : end.substr(colon + 1)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            return -1;
        port = port * 16 + digit;
    }
    return port;
}

// Fills the index from the table's text: after the line number come the socket's end, the
// remote end, the state, the queues, the timer, the retransmits and the uid, separated by blanks.
// Only sockets whose remote end is `port` can be a peer of ours: the rest (thousands of other
// users' listeners and connections) are passed over without building an entry, which keeps a
// reading short under a large table.
void indexTable(const std::string& text, std::uint16_t port, std::unordered_map<std::string, TableEntry>& sockets) {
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
        if (count < 8 || endPort(fields[2]) != port)
            continue;
        TableEntry entry;
        entry.state = static_cast<unsigned>(std::strtoul(std::string(fields[3]).c_str(), nullptr, 16));
        // "tr:when": the timer that runs, then when it fires.
        entry.timer = static_cast<unsigned>(std::strtoul(std::string(fields[5]).c_str(), nullptr, 16));
        entry.uid = static_cast<std::uint32_t>(std::strtoul(std::string(fields[7]).c_str(), nullptr, 10));
        std::string key(fields[1]);
        key += ' ';
        key += fields[2];
        // A connection's ends may also be listed for an earlier one now in TIME_WAIT.
        const auto [listed, added] = sockets.emplace(std::move(key), entry);
        if (!added && !isConnectedState(listed->second.state, listed->second.timer))
            listed->second = entry;
    }
}

// The uid of the socket with these two ends, if the reading lists it in a connected state.
std::optional<std::uint32_t> findInTable(const TableReading& table, const std::string& key, bool& listed) {
    const auto found = table.sockets.find(key);
    listed = found != table.sockets.end();
    if (!listed || !isConnectedState(found->second.state, found->second.timer))
        return std::nullopt;
    return found->second.uid;
}

// The peer's socket lists the peer's end first, then ours; both are unique to this connection.
std::string peerKey(const Lookup& lookup) {
    return tableEnd(lookup.peer, lookup.peerPort) + " " + tableEnd(lookup.local, lookup.localPort);
}

} // namespace

std::optional<std::uint32_t> ownerInTableText(const std::string& text, const Lookup& lookup) {
    TableReading table;
    indexTable(text, lookup.localPort, table.sockets);
    bool listed = false;
    return findInTable(table, peerKey(lookup), listed);
}

void setTableLookupsAcceptedBy(std::optional<std::chrono::steady_clock::time_point> when) {
    t_acceptedBy = when;
}

std::optional<std::uint32_t> ownerFromTable(const Lookup& lookup) {
    const auto asked = std::chrono::steady_clock::now();
    const auto accepted = t_acceptedBy && *t_acceptedBy <= asked ? *t_acceptedBy : asked;
    const std::string key = peerKey(lookup);
    const bool v4 = lookup.family == AF_INET;
    std::lock_guard guard(g_tableLock);
    TableReading& table = g_tables[v4 ? 0 : 1];
    // A connection accepted before a reading began is in it, if it is still there: such a
    // reading answers for it, listed or not, however long ago it ended (while our end is open
    // no other socket can have its ends; once it is closed, the answer no longer matters). A
    // reading that ended a few milliseconds ago also serves every connection it lists.
    if (table.done && table.port == lookup.localPort &&
        (table.began >= accepted || asked - table.ended <= kReadingServes)) {
        if (!table.usable)
            return std::nullopt;
        bool listed = false;
        const auto uid = findInTable(table, key, listed);
        if (listed || table.began >= accepted)
            return uid;
    }
    table.began = std::chrono::steady_clock::now();
    table.done = true;
    table.port = lookup.localPort;
    const std::optional<unsigned> sockets = tableSockets();
    std::string text;
    table.usable = (!sockets || *sockets <= kMaxTableSockets) &&
                   readProcFile(v4 ? "/proc/net/tcp" : "/proc/net/tcp6", text, kMaxTableBytes);
    if (table.usable)
        indexTable(text, lookup.localPort, table.sockets);
    else
        std::unordered_map<std::string, TableEntry>().swap(table.sockets); // keeps no memory
    table.ended = std::chrono::steady_clock::now();
    ++g_tableReadings;
    bool listed = false;
    return table.usable ? findInTable(table, key, listed) : std::nullopt;
}

namespace {

// One line of a TCP table: its local end and state and its owner.
struct TableLine {
    std::uint16_t localPort = 0;
    unsigned state = 0;
    std::uint32_t uid = 0;
};

bool parseTableLine(const char* line, TableLine& out) {
    unsigned port = 0, state = 0, uid = 0;
    if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %u", &port, &state,
                    &uid) != 3)
        return false;
    out = {static_cast<std::uint16_t>(port), state, uid};
    return true;
}

} // namespace

std::vector<std::uint32_t> listenersFromTables(std::uint16_t port) {
    std::vector<std::uint32_t> owners;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::string text;
        // Asked once, when the port is found taken: the whole table, however large.
        if (!readProcFile(path, text, std::string().max_size()))
            continue;
        for (std::size_t start = text.find('\n'); start != std::string::npos && start + 1 < text.size();
             start = text.find('\n', start + 1)) {
            TableLine line;
            if (parseTableLine(text.c_str() + start + 1, line) && line.localPort == port &&
                line.state == TCP_LISTEN)
                owners.push_back(line.uid);
        }
    }
    return owners;
}

std::uint64_t tableReadings() {
    return g_tableReadings;
}

} // namespace Peer
