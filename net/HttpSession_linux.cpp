/*
 * Serves a connection that was not answered at once. startReading or startWriting puts the socket
 * in the event loop and arms the timer, and ready sends each event to readAvailable or
 * writeAvailable. Refusal, a timeout, eviction, a finished send or a failed send all end in close,
 * which leaves the registry, timer and loop and hands the session to the loop. SendAvailable and
 * ReceiveAvailable do the non-blocking socket work for sessions and for answers sent at once.
 */
#include "net/HttpSession.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

// Resumes at written and moves it on by each partial send, so a call after WouldBlock carries on
// where the last one stopped: if a 1,000-byte answer takes 600 bytes before EAGAIN, written
// becomes 600. MSG_NOSIGNAL turns a vanished peer into an error (Failed) instead of SIGPIPE.
SendProgress SendAvailable(int fd, const std::string& answer, std::size_t& written) {
    while (written < answer.size()) {
        const ssize_t n = ::send(fd, answer.data() + written, answer.size() - written, MSG_NOSIGNAL);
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

HttpRequestReader::Status ReceiveAvailable(int fd, HttpRequestReader& reader, ReadScratch& scratch,
                                           bool& gotData) {
    for (;;) {
        const std::size_t room = reader.room();
        if (room == 0)
            return reader.status();
        // Never reads more than the reader has room for, so a request over its limit is not read
        // past; with no room left, the reader's current status is returned.
        const ssize_t n = ::recv(fd, scratch.data(), std::min(scratch.size(), room), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return HttpRequestReader::Status::NeedMore;
        // Zero means the peer shut down in order, and like any other error it counts as a refusal.
        if (n <= 0)
            return HttpRequestReader::Status::Refused;
        gotData = true;
        const auto status = reader.feed(std::string_view(scratch.data(), static_cast<std::size_t>(n)));
        if (status != HttpRequestReader::Status::NeedMore)
            return status;
    }
}

std::shared_ptr<HttpSession> HttpSession::Open(OpenSessions& open, EpollLoop& loop,
                                               HttpServerSettings& settings, ConnectionRegistry& registry,
                                               ReadScratch& scratch, FileDescriptor fd,
                                               HttpRequestReader reader, Clock::time_point deadline) {
    auto session = std::make_shared<HttpSession>(open, loop, settings, registry, scratch, std::move(fd),
                                                 std::move(reader), deadline);
    open.emplace(session.get(), session);
    return session;
}

HttpSession::HttpSession(OpenSessions& open, EpollLoop& loop, HttpServerSettings& settings,
                         ConnectionRegistry& registry, ReadScratch& scratch, FileDescriptor fd,
                         HttpRequestReader reader, Clock::time_point deadline)
    : open_(open), loop_(loop), settings_(settings), registry_(registry), scratch_(scratch),
      fd_(std::move(fd)), requestDeadline_(deadline), reader_(std::move(reader)) {}

// Repeats close's unregistering for a session that is destroyed without having been closed.
HttpSession::~HttpSession() {
    loop_.cancelTimer(*this);
    registry_.remove(*this);
}

void HttpSession::startReading() {
    loop_.watch(fd_.get(), EPOLLIN, *this);
    armTimer();
}

void HttpSession::startWriting(std::string answer, std::size_t written) {
    answer_ = std::move(answer);
    written_ = written;
    loop_.watch(fd_.get(), EPOLLOUT, *this);
    writing_ = true;
    armTimer();
}

// The client learns the answer is complete from the end of the stream, which closing sends after
// the answer: the request was read whole, so nothing unread turns the close into a reset.
void HttpSession::close() {
    if (closed_)
        return;
    closed_ = true;
    registry_.remove(*this);
    loop_.cancelTimer(*this);
    fd_.reset(); // also leaves the event loop's interest list: nothing else holds the socket
    // Nothing of the connection stays while the events at hand are dispatched.
    reader_.reset();
    std::string().swap(answer_);
    // Hands the owning pointer to the loop instead of destroying the session inside its own
    // handler.
    if (auto self = open_.extract(this))
        loop_.retire(std::move(self.mapped()));
}

std::shared_ptr<ConnectionRegistry::Entry> HttpSession::keepForEviction() {
    // Empty once the last owner has let go, so eviction passes over a session already being
    // destroyed.
    return weak_from_this().lock();
}

void HttpSession::closeEvicted() {
    // Eviction can be started from another I/O thread, so the close is posted to this session's
    // loop, and the captured pointer keeps the session alive until then.
    loop_.post([self = shared_from_this()] { self->close(); });
}

void HttpSession::ready(std::uint32_t) {
    if (closed_)
        return; // closed earlier among the events at hand
    try {
        writing_ ? writeAvailable() : readAvailable();
    } catch (const std::exception&) {
        close(); // out of memory for this one: the others are still served
    }
}

void HttpSession::expired() {
    close();
}

void HttpSession::armTimer() {
    // Fires at whichever comes sooner: with a 30 s idle limit and the request deadline 5 s away,
    // in 5 s. New data moves only the idle part later.
    loop_.setTimer(*this, std::min(Clock::now() + settings_.limits().IdleTimeout, requestDeadline_));
}

void HttpSession::readAvailable() {
    bool gotData = false;
    switch (ReceiveAvailable(fd_.get(), reader_, scratch_, gotData)) {
    case HttpRequestReader::Status::Refused:
        close();
        return;
    case HttpRequestReader::Status::Complete:
        // Leaves the set of waiting connections, so eviction no longer picks this one while it is
        // being answered.
        registry_.stopWaiting(*this);
        answer_ = settings_.answer(reader_.request());
        reader_.reset();
        writeAvailable();
        return;
    case HttpRequestReader::Status::NeedMore:
        if (gotData) {
            // Only data that actually arrived refreshes the registry place and the timer; a wakeup
            // that read nothing leaves both as they were.
            registry_.touch(*this);
            armTimer();
        }
        return; // the loop reports the next data
    }
}

void HttpSession::writeAvailable() {
    if (SendAvailable(fd_.get(), answer_, written_) != SendProgress::WouldBlock) {
        close(); // sent, or the client has gone
        return;
    }
    // The first WouldBlock after reading switches the loop's interest from input to output.
    if (!writing_) {
        loop_.change(fd_.get(), EPOLLOUT, *this);
        writing_ = true;
    }
}
