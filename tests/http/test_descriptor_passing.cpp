#include "http/DescriptorPassing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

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

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}
} // namespace

TEST(DescriptorPassing, TheReceivedDescriptorIsTheSameOpenFileNonBlockingAndCloseOnExec) {
    SocketPair pair;
    Pipe pipe;
    ASSERT_TRUE(Http::sendDescriptor(pair.sender.get(), pipe.writeEnd.get()));
    pipe.writeEnd.reset(); // the sender's copy goes, as the dispatcher's does
    Http::ReceivedDescriptor received = Http::receiveDescriptor(pair.receiver.get());
    ASSERT_EQ(received.state, Http::ReceivedDescriptor::Status::Descriptor);
    EXPECT_NE(::fcntl(received.fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(received.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::write(received.fd.get(), "x", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(pipe.readEnd.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

TEST(DescriptorPassing, EachMessageCarriesOneDescriptorInOrder) {
    SocketPair pair;
    Pipe first, second;
    ASSERT_TRUE(Http::sendDescriptor(pair.sender.get(), first.writeEnd.get()));
    ASSERT_TRUE(Http::sendDescriptor(pair.sender.get(), second.writeEnd.get()));
    for (Pipe* pipe : {&first, &second}) {
        Http::ReceivedDescriptor received = Http::receiveDescriptor(pair.receiver.get());
        ASSERT_EQ(received.state, Http::ReceivedDescriptor::Status::Descriptor);
        ASSERT_EQ(::write(received.fd.get(), "y", 1), 1);
        char byte = 0;
        EXPECT_EQ(::read(pipe->readEnd.get(), &byte, 1), 1);
    }
    EXPECT_EQ(Http::receiveDescriptor(pair.receiver.get()).state,
              Http::ReceivedDescriptor::Status::WouldBlock);
}

TEST(DescriptorPassing, ExtraDescriptorsAndBareBytesAreNotKept) {
    SocketPair pair;
    Pipe pipes[3];
    std::array<int, 3> fds{pipes[0].writeEnd.get(), pipes[1].writeEnd.get(), pipes[2].writeEnd.get()};
    char byte = 'C';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof fds);
    ASSERT_EQ(::sendmsg(pair.sender.get(), &message, 0), 1);
    ASSERT_EQ(::send(pair.sender.get(), "z", 1, 0), 1);
    for (Pipe& pipe : pipes)
        pipe.writeEnd.reset();
    {
        Http::ReceivedDescriptor received = Http::receiveDescriptor(pair.receiver.get());
        ASSERT_EQ(received.state, Http::ReceivedDescriptor::Status::Descriptor);
        // The second and third were closed: their pipes see end of file.
        char buffer = 0;
        EXPECT_EQ(::read(pipes[1].readEnd.get(), &buffer, 1), 0);
        EXPECT_EQ(::read(pipes[2].readEnd.get(), &buffer, 1), 0);
        EXPECT_TRUE(isOpen(received.fd.get()));
    }
    EXPECT_EQ(Http::receiveDescriptor(pair.receiver.get()).state, Http::ReceivedDescriptor::Status::Nothing);
    pair.sender.reset();
    EXPECT_EQ(Http::receiveDescriptor(pair.receiver.get()).state, Http::ReceivedDescriptor::Status::Closed);
}

TEST(DescriptorPassing, SendingToAGoneReceiverFailsWithoutASignal) {
    SocketPair pair;
    Pipe pipe;
    pair.receiver.reset();
    EXPECT_FALSE(Http::sendDescriptor(pair.sender.get(), pipe.writeEnd.get()));
    EXPECT_TRUE(isOpen(pipe.writeEnd.get()));
}

TEST(DescriptorPassing, SendingToAFullQueueFailsAtOnce) {
    SocketPair pair;
    Pipe pipe;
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
    EXPECT_FALSE(Http::unixPeerUserId(pipe.readEnd.get()));
}
