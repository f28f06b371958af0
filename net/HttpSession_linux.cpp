#include "net/HttpSession.h"

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

HttpRequestReader::Status ReceiveAvailable(int fd, HttpRequestReader& reader, ReadScratch& scratch, bool& gotData) {
    for (;;) {
        const std::size_t room = reader.room();
        if (room == 0)
            return reader.status();
        const ssize_t n = ::recv(fd, scratch.data(), std::min(scratch.size(), room), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return HttpRequestReader::Status::NeedMore;
        if (n <= 0)
            return HttpRequestReader::Status::Refused;
        gotData = true;
        const auto status = reader.feed(std::string_view(scratch.data(), static_cast<std::size_t>(n)));
        if (status != HttpRequestReader::Status::NeedMore)
            return status;
    }
}

HttpSession::HttpSession(asio::io_context& io, HttpServerSettings& settings, ConnectionRegistry& registry,
                         ReadScratch& scratch, FileDescriptor fd, int family, HttpRequestReader reader,
                         Clock::time_point deadline)
    : settings_(settings), registry_(registry), scratch_(scratch),
      socket_(io, family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get()), timer_(io), requestDeadline_(deadline),
      reader_(std::move(reader)) {
    fd.release(); // the socket object owns it now
}

HttpSession::~HttpSession() {
    registry_.remove(*this);
}

void HttpSession::startReading() {
    armTimer();
    waitForData();
}

void HttpSession::startWriting(std::string answer, std::size_t written) {
    answer_ = std::move(answer);
    written_ = written;
    armTimer();
    waitForWrite();
}

// The client learns the answer is complete from the end of the stream, which closing sends after
// the answer: the request was read whole, so nothing unread turns the close into a reset.
void HttpSession::close() {
    if (closed_)
        return;
    closed_ = true;
    registry_.remove(*this);
    error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    // Nothing of the connection stays while its last pending operations wind down.
    reader_.reset();
    std::string().swap(answer_);
}

std::shared_ptr<ConnectionRegistry::Entry> HttpSession::keepForEviction() {
    return weak_from_this().lock();
}

void HttpSession::closeEvicted() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void HttpSession::armTimer() {
    const auto idleEnd = Clock::now() + settings_.limits().IdleTimeout;
    timer_.expires_at(std::min(idleEnd, requestDeadline_));
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        // A wait already due when the timer was set again still runs: it must not count.
        if (!ec && !self->closed_ && self->timer_.expiry() <= Clock::now())
            self->close();
    });
}

void HttpSession::waitForData() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        if (!self->closed_)
            ec ? self->close() : self->readAvailable();
    });
}

void HttpSession::waitForWrite() {
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
        if (!self->closed_)
            ec ? self->close() : self->writeAvailable();
    });
}

void HttpSession::readAvailable() {
    bool gotData = false;
    switch (ReceiveAvailable(socket_.native_handle(), reader_, scratch_, gotData)) {
    case HttpRequestReader::Status::Refused:
        close();
        return;
    case HttpRequestReader::Status::Complete:
        registry_.stopWaiting(*this);
        answer_ = settings_.answer(reader_.request());
        reader_.reset();
        writeAvailable();
        return;
    case HttpRequestReader::Status::NeedMore:
        if (gotData) {
            registry_.touch(*this);
            armTimer();
        }
        waitForData();
        return;
    }
}

void HttpSession::writeAvailable() {
    if (SendAvailable(socket_.native_handle(), answer_, written_) == SendProgress::WouldBlock)
        waitForWrite();
    else
        close(); // sent, or the client has gone
}
