#pragma once
// One end of a TCP connection, without the socket headers' types.

#include <array>
#include <cstdint>
#include <string>

struct NetworkEndpoint {
    bool IsV6 = false;
    std::array<std::uint8_t, 16> Address{}; // network byte order; IPv4 uses the first four bytes
    std::uint16_t Port = 0;
    std::string AddressText() const; // "127.0.0.1", "::1"
    std::string ToString() const;    // "127.0.0.1:3000", "[::1]:3000"
};
