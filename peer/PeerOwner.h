#pragma once
// Who is at the other end of a loopback TCP connection: the user id that owns the peer's socket,
// looked up in the kernel's socket tables by the connection's addresses and ports. The endpoint
// serves only its own user on a machine that several users share.
//
// The lookups neither block nor wait: they ask the kernel once and read its answer, so they may
// run for every accepted connection on a server's I/O thread (a few microseconds each).

#include "peer/NetworkEndpoint.h"

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Peer {

// The two ends of one TCP connection as the accepting side's socket gives them.
struct TcpConnectionEnds {
    TcpConnectionEnds() = default;
    TcpConnectionEnds(const NetworkEndpoint& local, const NetworkEndpoint& peer) : local(local), peer(peer) {}
    // From the addresses' text form, IPv4 ("127.0.0.1") or IPv6 ("::1", also IPv4-mapped
    // "::ffff:127.0.0.1"), for callers that hold nothing else; text that is no IP address leaves
    // the ends unknown.
    TcpConnectionEnds(const std::string& localAddress, std::uint16_t localPort,
                      const std::string& peerAddress, std::uint16_t peerPort);

    NetworkEndpoint local;
    NetworkEndpoint peer;
    bool known = true; // false: made from text that is no IP address; such ends have no owner
};

// The user id owning the peer's socket of a live connection, or no value when the kernel knows
// no such connection, the ends are unknown, or nothing could be asked. Asks
// the kernel's socket diagnostics and, only where those cannot be used, the kernel's TCP tables.
std::optional<std::uint32_t> peerSocketOwner(const TcpConnectionEnds& ends);

// The owners of several connections' peer sockets, in their order, as peerSocketOwner gives
// each; the socket diagnostics are asked about up to kMostOwnersAskedTogether of them at a time
// in one exchange with the kernel (a server that accepts a burst pays for one, not one each).
constexpr std::size_t kMostOwnersAskedTogether = 32;
std::vector<std::optional<std::uint32_t>> peerSocketOwners(std::span<const TcpConnectionEnds> ends);

// The two ways of asking, each on its own (tests check both against real connections).
// The socket diagnostics: a lookup of exactly this connection.
std::optional<std::uint32_t> peerSocketOwnerFromDiagnostics(const TcpConnectionEnds& ends);
// The text tables of the kernel's TCP sockets (slower: the kernel lists every socket).
std::optional<std::uint32_t> peerSocketOwnerFromTables(const TcpConnectionEnds& ends);

// While one lives, the lookups on its thread are for connections accepted no later than `when`
// (a server that accepts a burst before serving it says so): a reading of the kernel's tables
// that began after that covers them all, however long the burst takes to serve.
class PeersAcceptedBy final {
public:
    explicit PeersAcceptedBy(std::chrono::steady_clock::time_point when);
    ~PeersAcceptedBy();
    PeersAcceptedBy(const PeersAcceptedBy&) = delete;
    PeersAcceptedBy& operator=(const PeersAcceptedBy&) = delete;
};

// The user id this process's sockets belong to (its effective user id).
std::uint32_t processUserId();

// The user id the kernel shows for an owner it cannot name in this user namespace (a process
// started in a namespace without an id map sees itself and everyone else so):
// /proc/sys/kernel/overflowuid, 65534 when that cannot be read. Such an owner tells no one apart.
std::uint32_t overflowUserId();

// The owners of the sockets listening on TCP port `port` (IPv4 and IPv6, any address), one
// entry per socket; empty when none is found or nothing could be asked. Socket diagnostics
// first, the kernel's TCP tables where those cannot be used.
std::vector<std::uint32_t> listeningSocketOwners(std::uint16_t port);

// How many times the kernel's TCP tables have been read (or found too large to read) for
// connection lookups. Without the socket diagnostics one reading serves every connection
// accepted before it began and looked up within a few milliseconds of its end, so a burst of
// connections costs a reading or two however many sockets others hold; only a table of more
// than 200,000 sockets (or 32 MiB) is not read at all (the lookup finds no owner, the
// connection is refused).
std::uint64_t peerTableReadings();

} // namespace Peer
