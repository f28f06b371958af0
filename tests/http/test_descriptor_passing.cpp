/*
 * Tests the passing of open descriptors between processes over a Unix stream socket pair, using
 * pipe ends as the descriptors. Writing through a received write end and reading the byte from the
 * pipe's read end proves that the received descriptor is the same open file. The tests cover one
 * message per send, order within a burst, the per-message cap on both sides, and the receive
 * states Descriptors, WouldBlock, Nothing and Closed. They also cover failure on a closed or full
 * peer, and the peer user id lookup.
 */
#include "http/DescriptorPassing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace {
struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        sender.reset(fds[0]);
        receiver.reset(fds[1]);
    }
    Core::FileDescriptor sender;
    Core::FileDescriptor receiver;
};

struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }
    Core::FileDescriptor readEnd;
    Core::FileDescriptor writeEnd;
};

// F_GETFD fails on a number that is not an open descriptor.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}
} // namespace

TEST(DescriptorPassing, TheReceivedDescriptorIsTheSameOpenFileCloseOnExec) {
    SocketPair pair;
    Pipe pipe;
    ASSERT_TRUE(Http::sendDescriptor(pair.sender.get(), pipe.writeEnd.get()));
    // The write below succeeds only because the received copy still holds the pipe's write end.
    pipe.writeEnd.reset(); // the sender's copy goes, as the dispatcher's does
    Http::ReceivedDescriptors received = Http::receiveDescriptors(pair.receiver.get());
    ASSERT_EQ(received.state, Http::ReceivedDescriptors::Status::Descriptors);
    ASSERT_EQ(received.fds.size(), 1u);
    const int fd = received.fds[0].get();
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(pipe.readEnd.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

// Each message's descriptors arrive together, in the order sent, and messages are not merged.
TEST(DescriptorPassing, ABurstTravelsInOneMessageInOrder) {
    SocketPair pair;
    Pipe pipes[3];
    const std::array<int, 2> burst{pipes[0].writeEnd.get(), pipes[1].writeEnd.get()};
    ASSERT_TRUE(Http::sendDescriptors(pair.sender.get(), burst));
    ASSERT_TRUE(Http::sendDescriptor(pair.sender.get(), pipes[2].writeEnd.get()));
    std::vector<Core::FileDescriptor> got;
    // The burst of two comes first, then the single one, so got[i] lines up with pipes[i].
    for (std::size_t expected : {2u, 1u}) {
        Http::ReceivedDescriptors received = Http::receiveDescriptors(pair.receiver.get());
        ASSERT_EQ(received.state, Http::ReceivedDescriptors::Status::Descriptors);
        ASSERT_EQ(received.fds.size(), expected);
        for (auto& fd : received.fds)
            got.push_back(std::move(fd));
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(::write(got[i].get(), "y", 1), 1);
        char byte = 0;
        EXPECT_EQ(::read(pipes[i].readEnd.get(), &byte, 1), 1) << "descriptor " << i;
    }
    // The receiver stays blocking, so this check needs receiveDescriptors to return at once when
    // the queue is empty.
    EXPECT_EQ(Http::receiveDescriptors(pair.receiver.get()).state,
              Http::ReceivedDescriptors::Status::WouldBlock);
}

TEST(DescriptorPassing, NoneOrTooManyDescriptorsAreNotSent) {
    SocketPair pair;
    Pipe pipe;
    EXPECT_FALSE(Http::sendDescriptors(pair.sender.get(), {}));
    // kMostDescriptorsPerMessage + 1 copies of one descriptor: one over the cap, so nothing
    // reaches the receiver.
    const std::vector<int> tooMany(Http::kMostDescriptorsPerMessage + 1, pipe.writeEnd.get());
    EXPECT_FALSE(Http::sendDescriptors(pair.sender.get(), tooMany));
    EXPECT_EQ(Http::receiveDescriptors(pair.receiver.get()).state,
              Http::ReceivedDescriptors::Status::WouldBlock);
}

// A sender that packs more than a message may carry, or sends bare bytes, leaves nothing open.
TEST(DescriptorPassing, ExtraDescriptorsAndBareBytesAreNotKept) {
    SocketPair pair;
    // Built by hand, since sendDescriptors refuses more than the cap; two extra descriptors go
    // beyond it.
    constexpr std::size_t kSent = Http::kMostDescriptorsPerMessage + 2;
    std::vector<Pipe> pipes(kSent);
    std::vector<int> fds;
    for (Pipe& pipe : pipes)
        fds.push_back(pipe.writeEnd.get());
    // A stream socket carries SCM_RIGHTS only together with at least one byte of data.
    char byte = 'C';
    iovec data{&byte, 1};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * kSent));
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * kSent);
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * kSent);
    ASSERT_EQ(::sendmsg(pair.sender.get(), &message, 0), 1);
    // A bare byte with no descriptors, read later as Nothing.
    ASSERT_EQ(::send(pair.sender.get(), "z", 1, 0), 1);
    // After this, the only copies of the write ends are the ones in flight, so a pipe whose
    // received copy is closed reads end of file.
    for (Pipe& pipe : pipes)
        pipe.writeEnd.reset();
    {
        Http::ReceivedDescriptors received = Http::receiveDescriptors(pair.receiver.get());
        ASSERT_EQ(received.state, Http::ReceivedDescriptors::Status::Descriptors);
        ASSERT_EQ(received.fds.size(), Http::kMostDescriptorsPerMessage);
        for (const auto& fd : received.fds)
            EXPECT_TRUE(isOpen(fd.get()));
        // The ones beyond were closed: their pipes see end of file.
        char buffer = 0;
        EXPECT_EQ(::read(pipes[kSent - 2].readEnd.get(), &buffer, 1), 0);
        EXPECT_EQ(::read(pipes[kSent - 1].readEnd.get(), &buffer, 1), 0);
    }
    // The bare byte "z" is consumed and reported as Nothing.
    EXPECT_EQ(Http::receiveDescriptors(pair.receiver.get()).state, Http::ReceivedDescriptors::Status::Nothing);
    // With the sender closed, the receiver sees end of stream.
    pair.sender.reset();
    EXPECT_EQ(Http::receiveDescriptors(pair.receiver.get()).state, Http::ReceivedDescriptors::Status::Closed);
}

TEST(DescriptorPassing, SendingToAGoneReceiverFailsWithoutASignal) {
    SocketPair pair;
    Pipe pipe;
    pair.receiver.reset();
    EXPECT_FALSE(Http::sendDescriptor(pair.sender.get(), pipe.writeEnd.get()));
    // A failed send leaves the caller's descriptor open.
    EXPECT_TRUE(isOpen(pipe.writeEnd.get()));
}

TEST(DescriptorPassing, SendingToAFullQueueFailsAtOnce) {
    SocketPair pair;
    Pipe pipe;
    // Non-blocking, so a full queue makes the send fail instead of waiting; the bound stops an
    // endless loop.
    ASSERT_EQ(::fcntl(pair.sender.get(), F_SETFL, O_NONBLOCK), 0);
    int sent = 0;
    while (Http::sendDescriptor(pair.sender.get(), pipe.writeEnd.get()))
        ASSERT_LT(++sent, 1000000);
    EXPECT_GT(sent, 0);
}

TEST(DescriptorPassing, ThePeerUserIdIsTheKernels) {
    SocketPair pair;
    EXPECT_EQ(Http::unixPeerUserId(pair.receiver.get()), ::geteuid());
    Pipe pipe;
    // A pipe is not a socket, so there is no peer to ask about.
    EXPECT_FALSE(Http::unixPeerUserId(pipe.readEnd.get()));
}
