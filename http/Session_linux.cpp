#include "http/Session.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace Http {

SendProgress sendAvailable(int fd, const std::string& answer, std::size_t& written) {
    while (written < answer.size()) {
        // Never waits, whatever the descriptor's own mode (one handed over keeps its sender's).
        const ssize_t n = ::send(fd, answer.data() + written, answer.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return SendProgress::WouldBlock;
        if (n <= 0)
            return SendProgress::Failed;
        written += static_cast<std::size_t>(n);
    }
    return SendProgress::Done;
}

RequestReader::Status receiveAvailable(int fd, RequestReader& reader, ReadScratch& scratch,
                                           bool& gotData) {
    for (;;) {
        const std::size_t room = reader.room();
        if (room == 0)
            return reader.status();
        const ssize_t n = ::recv(fd, scratch.data(), std::min(scratch.size(), room), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return RequestReader::Status::NeedMore;
        if (n <= 0)
            return RequestReader::Status::Refused;
        gotData = true;
        const auto status = reader.feed(std::string_view(scratch.data(), static_cast<std::size_t>(n)));
        if (status != RequestReader::Status::NeedMore)
            return status;
    }
}

std::shared_ptr<Session> Session::open(OpenSessions& open, EpollLoop& loop,
                                               ServerSetup& setup, ConnectionRegistry& registry,
                                               ReadScratch& scratch, Core::FileDescriptor fd,
                                               RequestReader reader, Clock::time_point deadline) {
    auto session = std::make_shared<Session>(open, loop, setup, registry, scratch, std::move(fd),
                                                 std::move(reader), deadline);
    open.emplace(session.get(), session);
    return session;
}

Session::Session(OpenSessions& open, EpollLoop& loop, ServerSetup& setup,
                         ConnectionRegistry& registry, ReadScratch& scratch, Core::FileDescriptor fd,
                         RequestReader reader, Clock::time_point deadline)
    : open_(open), loop_(loop), setup_(setup), registry_(registry), scratch_(scratch),
      fd_(std::move(fd)), requestDeadline_(deadline), reader_(std::move(reader)) {}

Session::~Session() {
    loop_.cancelTimer(*this);
    registry_.remove(*this);
}

void Session::startReading() {
    loop_.watch(fd_.get(), EPOLLIN, *this);
    armTimer();
}

void Session::startWriting(std::string answer, std::size_t written) {
    answer_ = std::move(answer);
    written_ = written;
    loop_.watch(fd_.get(), EPOLLOUT, *this);
    writing_ = true;
    armTimer();
}

// The client learns the answer is complete from the end of the stream, which closing sends after
// the answer: the request was read whole, so nothing unread turns the close into a reset.
// Closing twice does nothing: an eviction posted before the session closed itself comes later.
void Session::close() {
    registry_.remove(*this);
    loop_.cancelTimer(*this);
    loop_.forget(fd_.get()); // before the number can be taken again, with its pending events
    fd_.reset();
    reader_.reset();
    std::string().swap(answer_);
    // The session itself goes once its caller (a callback of the loop) lets go of it.
    open_.erase(this);
}

std::shared_ptr<ConnectionRegistry::Entry> Session::keepForEviction() {
    return weak_from_this().lock();
}

void Session::closeEvicted() {
    loop_.post([self = shared_from_this()] { self->close(); });
}

void Session::ready(std::uint32_t) {
    const auto self = shared_from_this(); // a close below must not end it while it runs
    try {
        writing_ ? writeAvailable() : readAvailable();
    } catch (const std::exception&) {
        close(); // out of memory for this one: the others are still served
    }
}

void Session::expired() {
    const auto self = shared_from_this();
    close();
}

void Session::armTimer() {
    loop_.setTimer(*this, std::min(Clock::now() + setup_.limits().idleTimeout, requestDeadline_));
}

void Session::readAvailable() {
    bool gotData = false;
    switch (receiveAvailable(fd_.get(), reader_, scratch_, gotData)) {
    case RequestReader::Status::Refused:
        close();
        return;
    case RequestReader::Status::Complete:
        registry_.stopWaiting(*this);
        answer_ = setup_.respond(reader_.request());
        reader_.reset();
        writeAvailable();
        return;
    case RequestReader::Status::NeedMore:
        if (gotData) {
            registry_.touch(*this);
            armTimer();
        }
        return; // the loop reports the next data
    }
}

void Session::writeAvailable() {
    if (sendAvailable(fd_.get(), answer_, written_) != SendProgress::WouldBlock) {
        close(); // sent, or the client has gone
        return;
    }
    if (!writing_) {
        loop_.change(fd_.get(), EPOLLOUT, *this);
        writing_ = true;
    }
}

} // namespace Http
