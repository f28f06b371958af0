// The endpoint's server: a fixed pool of I/O threads, each running an Asio event loop of its own
// that accepts from the shared listening sockets, reads, answers and closes without ever
// blocking, so idle or slow clients cost a little memory each and no thread.
//
// A request that has arrived whole by the time its connection is accepted is answered at once,
// without registering the connection with the event loop; any other connection becomes an
// HttpSession.
#include "net/HttpServer.h"

#include "net/ConnectionRegistry.h"
#include "net/HttpSession.h"
#include "net/ListeningSockets.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// As many as the two cores this runs on: an answer costs little, the connections' own setting
// up and tearing down in the system costs most, and that is spread over both.
constexpr std::size_t kIoThreads = 2;
// Connections accepted in one go before the loop's other work gets its turn.
constexpr int kAcceptBatch = 64;
// Descriptors the rest of the process may need besides the connections.
constexpr std::size_t kOtherDescriptors = 256;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(20);

NetworkEndpoint ToNetworkEndpoint(const sockaddr_storage& address) {
    NetworkEndpoint out;
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        out.IsV6 = true;
        std::memcpy(out.Address.data(), &v6.sin6_addr, 16);
        out.Port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(out.Address.data(), &v4.sin_addr, 4);
        out.Port = ntohs(v4.sin_port);
    }
    return out;
}

bool IsLoopback(const sockaddr_storage& address, socklen_t length) {
    if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in))
        return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
    if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6))
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return false;
}

// A desktop session's soft limit of 1,024 descriptors would stop accepting below the connection
// cap; the hard limit is the administrator's word and stays.
void RaiseDescriptorLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// One I/O thread with its event loop and its handles on the listening sockets.
class Worker final {
public:
    Worker(HttpServerSettings& settings, ConnectionRegistry& registry, const std::vector<int>& listeners);
    void Start();
    void Stop(); // returns once the thread has ended; the connections go with the worker

    asio::io_context& Io() { return io_; }
    HttpServerSettings& settings;
    ConnectionRegistry& registry;
    ReadScratch scratch;

private:
    void WaitForConnections(tcp::acceptor& acceptor);
    void AcceptReady(tcp::acceptor& acceptor);
    void Serve(FileDescriptor fd, const sockaddr_storage& peer, socklen_t peerLength);
    bool Admitted(int fd, const sockaddr_storage& peer, socklen_t peerLength);

    asio::io_context io_{1};
    std::vector<tcp::acceptor> acceptors_;
    asio::steady_timer acceptRetry_{io_};
    std::thread thread_;
};

Worker::Worker(HttpServerSettings& serverSettings, ConnectionRegistry& connectionRegistry,
               const std::vector<int>& listeners)
    : settings(serverSettings), registry(connectionRegistry) {
    for (int listener : listeners) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // A handle of its own on the shared socket: every thread waits for connections on it.
        FileDescriptor fd(::fcntl(listener, F_DUPFD_CLOEXEC, 0));
        if (!fd)
            throw SystemError::FromErrno(errno);
        try {
            acceptors_.emplace_back(io_, address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get());
            fd.release();
        } catch (const boost::system::system_error& error) {
            throw SystemError::FromErrno(error.code().value());
        }
    }
}

void Worker::Start() {
    for (tcp::acceptor& acceptor : acceptors_)
        WaitForConnections(acceptor);
    try {
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "http-endpoint");
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception&) {
                    // Out of memory in one connection: the others are still served.
                }
            }
        });
    } catch (const std::system_error& error) {
        throw SystemError::FromErrno(error.code().value());
    }
}

void Worker::Stop() {
    io_.stop();
    if (thread_.joinable())
        thread_.join();
}

void Worker::WaitForConnections(tcp::acceptor& acceptor) {
    acceptor.async_wait(tcp::acceptor::wait_read, [this, &acceptor](const error_code& ec) {
        if (!ec)
            AcceptReady(acceptor);
    });
}

void Worker::AcceptReady(tcp::acceptor& acceptor) {
    for (int i = 0; i < kAcceptBatch; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        FileDescriptor fd(::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd) {
            Serve(std::move(fd), peer, length);
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            WaitForConnections(acceptor);
            return;
        }
        // Out of descriptors or memory: make room by the same rule as the connection cap, and
        // wait a little rather than spin on the error.
        registry.closeOldestWaiting();
        acceptRetry_.expires_after(kAcceptRetryDelay);
        acceptRetry_.async_wait([this, &acceptor](const error_code& ec) {
            if (!ec)
                AcceptReady(acceptor);
        });
        return;
    }
    // More may be queued; the socket will not signal them again, so come back after the rest.
    asio::post(io_, [this, &acceptor] { AcceptReady(acceptor); });
}

bool Worker::Admitted(int fd, const sockaddr_storage& peer, socklen_t peerLength) {
    if (!IsLoopback(peer, peerLength))
        return false; // the browser runs on this machine; nobody else may drive it
    const std::shared_ptr<const HttpConnectionFilter> filter = settings.currentFilter();
    if (!filter)
        return true;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return false;
    try {
        return (*filter)(ToNetworkEndpoint(local), ToNetworkEndpoint(peer));
    } catch (...) {
        return false;
    }
}

void Worker::Serve(FileDescriptor fd, const sockaddr_storage& peer, socklen_t peerLength) {
    const Clock::time_point deadline = Clock::now() + settings.limits().RequestTimeout;
    if (!Admitted(fd.get(), peer, peerLength))
        return;
    HttpRequestReader reader(settings.limits());
    bool gotData = false;
    const HttpRequestReader::Status status = ReceiveAvailable(fd.get(), reader, scratch, gotData);
    if (status == HttpRequestReader::Status::Refused)
        return;
    std::string answer;
    std::size_t written = 0;
    if (status == HttpRequestReader::Status::Complete) {
        answer = settings.answer(reader.request());
        reader.reset();
        if (SendAvailable(fd.get(), answer, written) != SendProgress::WouldBlock)
            return; // sent, or the client has gone: closing ends the stream
    }
    std::shared_ptr<HttpSession> session;
    try {
        session = std::make_shared<HttpSession>(io_, settings, registry, scratch, std::move(fd), peer.ss_family,
                                                std::move(reader), deadline);
    } catch (const std::exception&) {
        return; // the event loop cannot take it: dropped like a failed accept
    }
    if (!answer.empty()) {
        session->startWriting(std::move(answer), written);
    } else if (registry.admit(*session)) {
        session->startReading();
    } else {
        session->close();
    }
}

// The listening sockets and the I/O threads of one period of listening. The constructor binds;
// the destructor ends every connection and joins the threads.
class EventLoop final {
public:
    EventLoop(HttpServerSettings& settings, std::uint16_t port)
        : settings_(settings), listeners_(port), registry_(settings.limits().MaxConnections) {
        RaiseDescriptorLimit(settings.limits().MaxConnections + kOtherDescriptors);
    }
    ~EventLoop() { Stop(); }
    std::uint16_t Port() const { return listeners_.port(); }

    void Start() {
        try {
            for (std::size_t i = 0; i < kIoThreads; ++i) {
                workers_.push_back(std::make_unique<Worker>(settings_, registry_, listeners_.descriptors()));
                workers_.back()->Start();
            }
        } catch (...) {
            Stop();
            throw;
        }
    }

private:
    void Stop() {
        for (auto& worker : workers_)
            worker->Stop();
        // With every thread ended, each worker's loop takes its connections with it.
        workers_.clear();
    }

    HttpServerSettings& settings_;
    ListeningSockets listeners_;
    ConnectionRegistry registry_;
    std::vector<std::unique_ptr<Worker>> workers_; // after the registry, which they use to the end
};

} // namespace

struct HttpServer::Impl {
    Impl(HttpHandler handler, std::string serverName, HttpServerLimits limits)
        : settings(std::move(handler), std::move(serverName), limits) {}

    HttpServerSettings settings;
    // Serialises starting and stopping; held for the whole of either, so that a stop has joined
    // the I/O threads before the next start starts any.
    std::mutex switchMutex;
    std::atomic<std::uint16_t> boundPort{0};
    std::unique_ptr<EventLoop> loop;
};

HttpServer::HttpServer(HttpHandler handler, std::string serverName, HttpServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(serverName), limits)) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::start(std::uint16_t port) {
    std::lock_guard lock(impl_->switchMutex);
    if (impl_->loop)
        return;
    auto loop = std::make_unique<EventLoop>(impl_->settings, port);
    loop->Start();
    impl_->boundPort = loop->Port();
    impl_->loop = std::move(loop);
}

void HttpServer::stop() {
    std::lock_guard lock(impl_->switchMutex);
    impl_->loop.reset();
    impl_->boundPort = 0;
}

bool HttpServer::isListening() const {
    return impl_->boundPort != 0;
}

std::uint16_t HttpServer::port() const {
    return impl_->boundPort;
}

void HttpServer::setConnectionFilter(HttpConnectionFilter filter) {
    impl_->settings.setFilter(std::move(filter));
}
