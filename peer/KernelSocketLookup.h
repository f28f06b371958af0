#pragma once
// How the kernel files one TCP connection's peer socket, for the lookups of net/PeerOwner: the
// addresses as the kernel keeps them and the tables (families) to look in.

#include "peer/PeerOwner.h"

#include <cstdint>
#include <string>

namespace Peer {

// An address as the kernel keeps it: four 32-bit words in network byte order; IPv4 uses the first.
struct KernelAddress {
    int family = 0; // AF_INET or AF_INET6; 0 when unset
    std::uint32_t words[4] = {};
};

// One way the peer's socket can be filed in the kernel: the family of its table and the two
// addresses as that table holds them.
struct Lookup {
    int family = 0;
    KernelAddress peer;
    KernelAddress local;
    std::uint16_t peerPort = 0;
    std::uint16_t localPort = 0;
};

// The text form of an IPv4 or IPv6 address; false for anything else.
bool parseAddress(const std::string& text, KernelAddress& out);
// An address as a socket gave it.
KernelAddress toKernelAddress(const NetworkEndpoint& end);
// An IPv4-mapped address in its IPv4 form; every other address as it is.
KernelAddress canonical(const KernelAddress& a);
// The tables to look in, most likely first (at most two); 0 when the ends are no addresses.
int lookupsFor(const TcpConnectionEnds& ends, Lookup out[2]);
// The timer the kernel reports for a closed connection's time-wait entry (the diagnostics'
// idiag_timer, the "tr" field of the text tables). Such an entry keeps the state it closed in
// (FIN_WAIT2 or TIME_WAIT) but no owner: its uid reads 0.
constexpr unsigned kTimeWaitTimer = 3;
// Whether a socket in this TCP state with this timer is a connected one that still has its
// owner's uid.
bool isConnectedState(unsigned state, unsigned timer);
// One datagram of the socket diagnostics' answer to an exact lookup (the question's sequence
// number): the owner of the socket asked for when it is connected (Found, uid set); NotFound for
// no such socket or one that is not connected; Unavailable when the kernel refused the question;
// NoAnswer when the datagram holds no answer to it.
enum class DiagnosticsAnswer { Found, NotFound, Unavailable, NoAnswer };
DiagnosticsAnswer readDiagnosticsAnswer(const void* datagram, std::size_t length, std::uint32_t sequence,
                                        const Lookup& lookup, std::uint32_t& uid);
// The whole of a /proc file (its size is not known in advance). False when it cannot be read or
// is longer than limit.
bool readProcFile(const char* path, std::string& text, std::size_t limit);

} // namespace Peer
