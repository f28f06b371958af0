#include "http/DescriptorPassing.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace Http {

namespace {
// Room for a few descriptors in one message, so that a sender who packs more loses them to a
// close here rather than leaving them open in the kernel's queue.
constexpr std::size_t kMostDescriptors = 8;
} // namespace

bool sendDescriptor(int unixSocket, int fd) {
    char byte = 'C';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    for (;;) {
        const ssize_t sent = ::sendmsg(unixSocket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == 1)
            return true;
        if (sent < 0 && errno == EINTR)
            continue;
        return false;
    }
}

ReceivedDescriptor receiveDescriptor(int unixSocket) {
    ReceivedDescriptor out;
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do
        received = ::recvmsg(unixSocket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (received < 0 && errno == EINTR);
    if (received < 0) {
        out.state = errno == EAGAIN || errno == EWOULDBLOCK ? ReceivedDescriptor::Status::WouldBlock
                                                            : ReceivedDescriptor::Status::Closed;
        return out;
    }
    // Every descriptor that arrived is owned here first, so none is left open by an early return.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            Core::FileDescriptor owned(fd);
            if (!out.fd)
                out.fd = std::move(owned);
        }
    }
    if (out.fd) {
        // The sender's accept may have left it blocking; the file status flags are shared, so
        // this is set on the sender's copy too, which it is about to close anyway.
        const int flags = ::fcntl(out.fd.get(), F_GETFL);
        if (flags < 0 || (!(flags & O_NONBLOCK) && ::fcntl(out.fd.get(), F_SETFL, flags | O_NONBLOCK) != 0))
            out.fd.reset();
    }
    if (out.fd)
        out.state = ReceivedDescriptor::Status::Descriptor;
    else if (received == 0 && !(message.msg_flags & MSG_CTRUNC))
        out.state = ReceivedDescriptor::Status::Closed; // end of stream
    else
        out.state = ReceivedDescriptor::Status::Nothing;
    return out;
}

std::optional<std::uint32_t> unixPeerUserId(int unixSocket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(unixSocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

} // namespace Http
