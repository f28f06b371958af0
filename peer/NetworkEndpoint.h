#pragma once
// One end of a TCP connection, without the socket headers' types.

#include <array>
#include <cstdint>
#include <string>

namespace Peer {

struct NetworkEndpoint {
    bool isV6 = false;
    std::array<std::uint8_t, 16> address{}; // network byte order; IPv4 uses the first four bytes
    std::uint16_t port = 0;
    std::string addressText() const; // "127.0.0.1", "::1"
    std::string toString() const;    // "127.0.0.1:3000", "[::1]:3000"
};

} // namespace Peer
