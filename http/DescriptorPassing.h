#pragma once
// Handing a connected descriptor from one process to another over a Unix stream socket
// (SCM_RIGHTS), one descriptor with one byte per message, and asking who is at the other end of
// such a socket. The dispatcher of the browser port sends; the program it hands to receives.

#include "core/FileDescriptor.h"

#include <cstdint>
#include <optional>

namespace Http {

// Sends fd without blocking; false when it could not go now (the receiver's queue is full, or
// the receiver has gone). The caller keeps fd and closes its own copy either way.
bool sendDescriptor(int unixSocket, int fd);

struct ReceivedDescriptor {
    enum class Status {
        Descriptor, // Fd holds the connection handed over
        Nothing,    // a message without a usable descriptor: skip it and receive again
        WouldBlock, // nothing queued now
        Closed,     // the sender has gone (or the socket failed): reconnect
    };
    Status state = Status::Nothing;
    Core::FileDescriptor fd;
};

// Receives one message without blocking. The descriptor comes close-on-exec and non-blocking;
// any further descriptors a message carries are closed.
ReceivedDescriptor receiveDescriptor(int unixSocket);

// The user id of the process at the other end of a connected Unix socket, as the kernel took it
// when the connection (or the listening socket) was made; no value when it cannot be asked.
std::optional<std::uint32_t> unixPeerUserId(int unixSocket);

} // namespace Http
