/*
 * Formats an endpoint with inet_ntop, putting an IPv6 address in brackets so its colons stay apart
 * from the port's.
 */
#include "peer/NetworkEndpoint.h"

#include <arpa/inet.h>

namespace Peer {

std::string NetworkEndpoint::addressText() const {
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(isV6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text);
    return text;
}

std::string NetworkEndpoint::toString() const {
    return isV6 ? "[" + addressText() + "]:" + std::to_string(port)
                : addressText() + ":" + std::to_string(port);
}

} // namespace Peer
