#pragma once
// Handing connected descriptors from one process to another over a Unix stream socket
// (SCM_RIGHTS), up to a burst of them with one byte per message, and asking who is at the other
// end of such a socket. The dispatcher of the browser port sends; the program it hands to
// receives.

#include "core/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Http {

// At most this many descriptors travel in one message: a burst of connections for one program
// costs the sender one message and the receiver one receive.
constexpr std::size_t kMostDescriptorsPerMessage = 32;

// Sends fds (1 to kMostDescriptorsPerMessage of them) in one message without blocking; false
// when it could not go now (the receiver's queue is full, or the receiver has gone), and then
// none of them went. The caller keeps fds and closes its own copies either way.
bool sendDescriptors(int unixSocket, std::span<const int> fds);
bool sendDescriptor(int unixSocket, int fd);

struct ReceivedDescriptors {
    enum class Status {
        Descriptors, // fds holds the connections handed over (one or more)
        Nothing,     // a message without a usable descriptor: skip it and receive again
        WouldBlock,  // nothing queued now
        Closed,      // the sender has gone (or the socket failed): reconnect
    };
    Status state = Status::Nothing;
    std::vector<Core::FileDescriptor> fds;
};

// Receives one message without blocking. The descriptors come close-on-exec, in whatever
// blocking mode the sender left them (the server's reads and writes never wait, whatever the
// mode); any beyond kMostDescriptorsPerMessage that a message carries are closed.
ReceivedDescriptors receiveDescriptors(int unixSocket);

// The user id of the process at the other end of a connected Unix socket, as the kernel took it
// when the connection (or the listening socket) was made; no value when it cannot be asked.
std::optional<std::uint32_t> unixPeerUserId(int unixSocket);

} // namespace Http
