/*
 * Turns a kernel-filled socket address into a NetworkEndpoint and tells whether it is loopback,
 * reading it by its family.
 */
#include "peer/SocketAddress.h"

#include <netinet/in.h>

#include <cstring>

namespace Peer {

NetworkEndpoint toNetworkEndpoint(const sockaddr_storage& address) {
    NetworkEndpoint out;
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        out.isV6 = true;
        std::memcpy(out.address.data(), &v6.sin6_addr, 16);
        out.port = ntohs(v6.sin6_port);
    } else {
        // Any family other than AF_INET6 is read as IPv4, so the caller must pass only inet
        // addresses.
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(out.address.data(), &v4.sin_addr, 4);
        out.port = ntohs(v4.sin_port);
    }
    return out;
}

bool isLoopback(const sockaddr_storage& address, socklen_t length) {
    if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in))
        return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
    if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6))
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return false;
}

} // namespace Peer
