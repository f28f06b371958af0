#pragma once
// How the kernel files one TCP connection's peer socket, for the lookups of net/PeerOwner: the
// addresses as the kernel keeps them and the tables (families) to look in.

#include "net/PeerOwner.h"

#include <cstdint>
#include <string>

// An address as the kernel keeps it: four 32-bit words in network byte order; IPv4 uses the first.
struct KernelAddress {
    int Family = 0; // AF_INET or AF_INET6; 0 when unset
    std::uint32_t Words[4] = {};
};

// One way the peer's socket can be filed in the kernel: the family of its table and the two
// addresses as that table holds them.
struct Lookup {
    int Family = 0;
    KernelAddress Peer;
    KernelAddress Local;
    std::uint16_t PeerPort = 0;
    std::uint16_t LocalPort = 0;
};

// The text form of an IPv4 or IPv6 address; false for anything else.
bool ParseAddress(const std::string& text, KernelAddress& out);
// An IPv4-mapped address in its IPv4 form; every other address as it is.
KernelAddress Canonical(const KernelAddress& a);
// The tables to look in, most likely first (at most two); 0 when the ends are no addresses.
int Lookups(const TcpConnectionEnds& ends, Lookup out[2]);
// The states of a connected socket that still has its owner's uid (TCP state numbers).
bool IsConnectedState(unsigned state);
// The whole of a /proc file (its size is not known in advance). False when it cannot be read or
// is longer than limit.
bool ReadProcFile(const char* path, std::string& text, std::size_t limit);
