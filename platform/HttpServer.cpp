// The endpoint's server: a pool of worker threads that each accept one connection, serve its one
// request and close it. Workers block in accept() on the shared listening socket, so a new
// connection wakes exactly one of them and is served without a hand-over; the pool grows while
// every worker is busy, up to the connection cap. Stopping shuts the listening socket and every
// open connection down, which wakes each worker, and joins them all.
#include "HttpServer.h"

#include "AsciiCase.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr int kListenBacklog = 15;
constexpr std::size_t kInitialWorkers = 4;

bool IsLoopback(const sockaddr_in& peer) { return (ntohl(peer.sin_addr.s_addr) >> 24) == 127; }

// Waits until fd is ready for the given event; false after `idle` without readiness.
bool WaitFor(int fd, short event, std::chrono::milliseconds idle, boost::system::error_code& ec) {
    pollfd p{fd, event, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(idle.count()));
        if (n > 0)
            return true;
        if (n == 0) {
            ec = boost::asio::error::timed_out;
            return false;
        }
        if (errno != EINTR) {
            ec.assign(errno, boost::system::system_category());
            return false;
        }
    }
}

// A non-blocking connected socket seen as a synchronous stream whose every read gives up after
// the idle time-out, which is how a client that stops sending loses its connection.
class IdleLimitedStream {
public:
    IdleLimitedStream(int fd, std::chrono::milliseconds idle) : fd_(fd), idle_(idle) {}

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        const auto first = boost::asio::buffer_sequence_begin(buffers);
        if (first == boost::asio::buffer_sequence_end(buffers))
            return 0;
        const boost::asio::mutable_buffer buffer = *first;
        if (buffer.size() == 0)
            return 0;
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n > 0)
                return static_cast<std::size_t>(n);
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec.assign(errno, boost::system::system_category());
                return 0;
            }
            if (!WaitFor(fd_, POLLIN, idle_, ec))
                return 0;
        }
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

    bool WriteAll(std::string_view data) {
        boost::system::error_code ec;
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!WaitFor(fd_, POLLOUT, idle_, ec))
                    return false;
            } else {
                return false;
            }
        }
        return true;
    }

private:
    int fd_;
    std::chrono::milliseconds idle_;
};

} // namespace

struct HttpServer::Impl {
    Impl(HttpHandler h, HttpServerLimits l) : handler(std::move(h)), limits(l) {
        if (limits.MaxConnections == 0)
            limits.MaxConnections = 1;
    }

    HttpHandler handler;
    HttpServerLimits limits;

    // Serialises switching on and off; held for the whole of either, so that a switch-off has
    // joined every worker before the next switch-on starts any.
    std::mutex switchMutex;
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> active{false};
    std::atomic<std::uint16_t> boundPort{0};
    int listenFd = -1;

    // Guards the worker bookkeeping below, shared between the workers and Stop().
    std::mutex poolMutex;
    std::atomic<bool> stopping{false};  // written under poolMutex
    std::vector<std::thread> workers;
    std::size_t idleWorkers = 0;
    std::unordered_set<int> openConnections;  // shut down by Stop() to wake their workers

    void Start();
    void Stop();
    void SpawnWorkerLocked();
    void WorkerLoop();
    void Serve(int fd);
    void Answer(IdleLimitedStream& stream, const std::string& method, const std::string& target);
};

void HttpServer::Impl::Start() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw SystemError::FromErrno(errno);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port.load());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE)
            throw Exception("Could not bind socket. Address and port are already in use.");
        throw SystemError::FromErrno(error);
    }
    if (::listen(fd, kListenBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE)
            throw Exception("Could not bind socket. Address and port are already in use.");
        throw SystemError::FromErrno(error);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

    listenFd = fd;
    boundPort = ntohs(address.sin_port);
    std::lock_guard lock(poolMutex);
    stopping = false;
    try {
        for (std::size_t i = 0; i < std::min(kInitialWorkers, limits.MaxConnections); ++i)
            SpawnWorkerLocked();
    } catch (const std::system_error&) {
        if (workers.empty()) {
            listenFd = -1;
            ::close(fd);
            throw;
        }
    }
    active = true;
}

void HttpServer::Impl::SpawnWorkerLocked() {
    workers.emplace_back([this] { WorkerLoop(); });
    ++idleWorkers;
}

void HttpServer::Impl::Stop() {
    std::vector<std::thread> joining;
    {
        std::lock_guard lock(poolMutex);
        stopping = true;
        // Wakes every worker blocked in accept() (it fails with EINVAL) and every one waiting
        // on its client (the read sees the end of the stream).
        ::shutdown(listenFd, SHUT_RDWR);
        for (int fd : openConnections)
            ::shutdown(fd, SHUT_RDWR);
        joining.swap(workers);
    }
    for (std::thread& worker : joining)
        worker.join();
    std::lock_guard lock(poolMutex);
    idleWorkers = 0;
    ::close(listenFd);
    listenFd = -1;
    active = false;
}

void HttpServer::Impl::WorkerLoop() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            {
                std::lock_guard lock(poolMutex);
                if (stopping)
                    return;
            }
            // Out of descriptors or buffers: back off instead of spinning on the error.
            if (error != EINTR && error != ECONNABORTED && error != EPROTO && error != EPERM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (length < sizeof peer || peer.sin_family != AF_INET || !IsLoopback(peer)) {
            // The browser runs on this machine; nobody else may drive it.
            ::close(fd);
            continue;
        }
        {
            std::lock_guard lock(poolMutex);
            if (stopping) {
                ::close(fd);
                return;
            }
            openConnections.insert(fd);
            --idleWorkers;
            if (idleWorkers == 0 && workers.size() < limits.MaxConnections) {
                try {
                    SpawnWorkerLocked();
                } catch (const std::system_error&) {
                    // No thread to spare: the next connection waits for a busy worker.
                }
            }
        }
        Serve(fd);
        std::lock_guard lock(poolMutex);
        openConnections.erase(fd);
        ::close(fd);  // under the lock, so Stop() never shuts down a number reused meanwhile
        ++idleWorkers;
    }
}

void HttpServer::Impl::Serve(int fd) {
    IdleLimitedStream stream(fd, limits.IdleTimeout);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.MaxHeaderBytes, UINT32_MAX)));
    parser.body_limit(limits.MaxBodyBytes);
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec)
        return;  // broken, oversized or silent: closed without an answer
    const std::string method(parser.get().method_string());
    if (!EqualsIgnoringAsciiCase(method, "GET") && !EqualsIgnoringAsciiCase(method, "POST") &&
        !EqualsIgnoringAsciiCase(method, "HEAD"))
        return;
    if (!parser.is_done()) {
        // A body is read so that closing does not reset the connection, and then ignored.
        http::read(stream, buffer, parser, ec);
        if (ec)
            return;
    }
    Answer(stream, method, std::string(parser.get().target()));
    // The client learns the answer is complete from the end of the stream.
    ::shutdown(fd, SHUT_WR);
}

void HttpServer::Impl::Answer(IdleLimitedStream& stream, const std::string& method,
                              const std::string& target) {
    if (stopping)
        return;  // switching off: the handler's world may be going away
    const bool withBody = !EqualsIgnoringAsciiCase(method, "HEAD");
    std::string answer;
    try {
        HttpRequestInfo request{method, target, DecodeQueryParams(target)};
        answer = FormatAnswer(handler(request), withBody);
    } catch (const std::exception& error) {
        answer = FormatErrorAnswer(error.what(), withBody);
    } catch (...) {
        answer = FormatErrorAnswer("Unknown error", withBody);
    }
    stream.WriteAll(answer);
}

HttpServer::HttpServer(HttpHandler handler, HttpServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

HttpServer::~HttpServer() { SetActive(false); }

void HttpServer::SetPort(std::uint16_t port) {
    std::lock_guard lock(impl_->switchMutex);
    impl_->port = port;
}

std::uint16_t HttpServer::Port() const {
    return impl_->active ? impl_->boundPort.load() : impl_->port.load();
}

void HttpServer::SetActive(bool active) {
    std::lock_guard lock(impl_->switchMutex);
    if (active == impl_->active)
        return;
    if (active)
        impl_->Start();
    else
        impl_->Stop();
}

bool HttpServer::Active() const { return impl_->active; }
