#pragma once
// A socket address as the kernel gives it (accept, getpeername), for the Linux sources that take
// connections: the listening server and the port's dispatcher judge a peer by the same rules.

#include "peer/NetworkEndpoint.h"

#include <sys/socket.h>

namespace Peer {

NetworkEndpoint toNetworkEndpoint(const sockaddr_storage& address);
// 127.0.0.0/8 or ::1; false for any other family or a short address.
bool isLoopback(const sockaddr_storage& address, socklen_t length);

} // namespace Peer
