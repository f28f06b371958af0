/*
 * Wraps sendmsg and recvmsg for SCM_RIGHTS: each message carries one data byte and one control
 * header with up to kMostDescriptorsPerMessage descriptors. Both sides use non-blocking calls and
 * retry only on EINTR. The receiver wraps every descriptor in a FileDescriptor as it reads it,
 * then maps the outcome to a status. The peer's user id comes from SO_PEERCRED.
 */
#include "http/DescriptorPassing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace Http {

bool sendDescriptors(int unixSocket, std::span<const int> fds) {
    if (fds.empty() || fds.size() > kMostDescriptorsPerMessage)
        return false;
    // A stream socket needs at least one data byte to carry the control data; receiveDescriptors
    // never looks at its value.
    char byte = 'C';
    iovec data{&byte, 1};
    // The buffer is sized for the largest batch, but msg_controllen covers only this batch, so the
    // kernel sees exactly fds.size() descriptors.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptorsPerMessage)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error rather than a SIGPIPE.
        const ssize_t sent = ::sendmsg(unixSocket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        // One byte cannot go in part, so any other result is a failure and returns false, such as
        // EAGAIN on a full queue or EPIPE after the peer closed.
        if (sent == 1)
            return true;
        if (sent < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool sendDescriptor(int unixSocket, int fd) {
    return sendDescriptors(unixSocket, std::span<const int>(&fd, 1));
}

ReceivedDescriptors receiveDescriptors(int unixSocket) {
    ReceivedDescriptors out;
    char byte = 0;
    iovec data{&byte, 1};
    // Room for the most a sender may pack: the kernel closes any further ones, so none is left
    // open in its queue.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptorsPerMessage)] = {};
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
        out.state = errno == EAGAIN || errno == EWOULDBLOCK ? ReceivedDescriptors::Status::WouldBlock
                                                            : ReceivedDescriptors::Status::Closed;
        return out;
    }
    // Every descriptor that arrived is owned here first, so none is left open by an early return.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        // The count comes from the header's length. For 3 descriptors cmsg_len is CMSG_LEN(12), so
        // (CMSG_LEN(12) - CMSG_LEN(0)) / 4 gives 3.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            out.fds.emplace_back(fd);
        }
    }
    if (!out.fds.empty())
        out.state = ReceivedDescriptors::Status::Descriptors;
    else if (received == 0 && !(message.msg_flags & MSG_CTRUNC))
        out.state = ReceivedDescriptors::Status::Closed; // end of stream
    else
        out.state = ReceivedDescriptors::Status::Nothing;
    return out;
}

std::optional<std::uint32_t> unixPeerUserId(int unixSocket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // A credential structure of the wrong length is treated as unknown rather than read in part.
    if (::getsockopt(unixSocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

} // namespace Http
