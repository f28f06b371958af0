#pragma once
// The server's listening sockets for one period of listening: all IPv4 addresses and the IPv6
// loopback, at one port, non-blocking, closed when this goes.

#include "core/FileDescriptor.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Http {

class ListeningSockets final {
public:
    // Binds and listens with SO_REUSEADDR and the longest listen queue the system allows. Port 0
    // takes a free port that both addresses have free. The IPv6 loopback is left out only where
    // the machine has no IPv6 (address not available, family not supported); taken there as on
    // IPv4, the port raises "Could not bind socket. Address and port are already in use.", so
    // nobody else can take the address a browser tries first for "localhost". Held there by a
    // program of this process's own user (and nobody else) while IPv4 is free, the IPv6
    // loopback is left out: IPv4 serves, and loopbackV6Holder() names that user.
    explicit ListeningSockets(std::uint16_t port);

    std::uint16_t port() const { return port_; }
    // The user id holding the IPv6 loopback at the port when it was left out for that reason.
    std::optional<std::uint32_t> loopbackV6Holder() const { return v6Holder_; }
    std::vector<int> descriptors() const;

private:
    std::vector<Core::FileDescriptor> sockets_;
    std::uint16_t port_ = 0;
    std::optional<std::uint32_t> v6Holder_;
};

} // namespace Http
