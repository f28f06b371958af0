// The endpoint's server: a fixed pool of I/O threads, each running an Asio event loop of its own
// that accepts from the shared listening sockets, reads, answers and closes without ever
// blocking, so idle or slow clients cost a little memory each and no thread.
//
// A request that has arrived whole by the time its connection is accepted is answered at once,
// without registering the connection with the event loop. Any other connection becomes a
// Session: one timer, always set to the nearer of its idle limit and its whole-request limit, and
// a place in the list of connections waiting for data, kept in order of their last data so that
// the cap closes the one that has waited longest.
#include "net/HttpServer.h"
#include "net/QueryString.h"

#include "text/AsciiCase.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// As many as the two cores this runs on: an answer costs little, the connections' own setting
// up and tearing down in the system costs most, and that is spread over both.
constexpr std::size_t kIoThreads = 2;
// A short listen queue drops connection attempts (each costing the client a second before it
// tries again) even while they are accepted at once, so the queue is as long as the system allows.
constexpr int kListenBacklog = SOMAXCONN;
// Connections accepted in one go before the loop's other work gets its turn.
constexpr int kAcceptBatch = 64;
constexpr std::size_t kReadPiece = 16 * 1024;
// Descriptors the rest of the process may need besides the connections.
constexpr std::size_t kOtherDescriptors = 256;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(20);

bool MethodIs(beast::string_view method, std::string_view name) {
    return EqualsIgnoringAsciiCase(std::string_view(method.data(), method.size()), name);
}

// A request body is never looked at: its bytes count against the limits and are dropped.
struct DiscardedBody {
    struct value_type {};
    struct reader {
        template <bool isRequest, class Fields> reader(http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(error_code& ec) { ec = {}; }
    };
};
using RequestParser = http::request_parser<DiscardedBody>;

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

// A non-blocking listening socket on address:port, or -1 with errno set.
int Listen(int family, const sockaddr* address, socklen_t length) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, address, length) != 0 || ::listen(fd, kListenBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The client learns the answer is complete from the end of the stream, which closing sends
// after the answer: the request was read whole, so nothing unread turns the close into a reset.
void CloseConnection(int fd) {
    ::close(fd);
}

// What outlives switching off and on: the handler, the limits and the filter.
struct ServerSettings {
    ServerSettings(HttpHandler h, HttpServerLimits l) : handler(std::move(h)), limits(l) {
        if (limits.MaxConnections == 0)
            limits.MaxConnections = 1;
    }

    void SetFilter(HttpConnectionFilter newFilter) {
        auto shared =
            newFilter ? std::make_shared<const HttpConnectionFilter>(std::move(newFilter)) : nullptr;
        std::lock_guard lock(filterMutex);
        hasFilter = shared != nullptr;
        filter = std::move(shared);
    }

    std::shared_ptr<const HttpConnectionFilter> CurrentFilter() {
        // Without a filter the I/O threads do not meet at the lock for every connection.
        if (!hasFilter)
            return nullptr;
        std::lock_guard lock(filterMutex);
        return filter;
    }

    HttpHandler handler;
    HttpServerLimits limits;

private:
    std::mutex filterMutex;
    std::shared_ptr<const HttpConnectionFilter> filter;
    std::atomic<bool> hasFilter{false};
};

// One request read from a non-blocking socket as its bytes arrive, within the limits.
class RequestReader final {
public:
    enum class Status { NeedMore, Complete, Failed };

    explicit RequestReader(const HttpServerLimits& limits) : limits_(&limits) {}

    // Reads what the socket holds now into scratch and parses it; gotData tells whether
    // anything came. Failed: broken, oversized, an unserved method, or the peer went away.
    Status ReadAvailable(int fd, std::array<char, kReadPiece>& scratch, bool& gotData) {
        for (;;) {
            const std::size_t budget = limits_->MaxRequestBytes - received_;
            if (budget == 0)
                return Status::Failed; // larger than a request may be
            const ssize_t n = ::recv(fd, scratch.data(), std::min(scratch.size(), budget), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Status::NeedMore;
            if (n <= 0)
                return Status::Failed;
            gotData = true;
            received_ += static_cast<std::size_t>(n);
            // Only the bytes that came are kept, so a connection that waits holds no more.
            const auto space = buffer_.prepare(static_cast<std::size_t>(n));
            std::memcpy(space.data(), scratch.data(), static_cast<std::size_t>(n));
            buffer_.commit(static_cast<std::size_t>(n));
            if (const Status status = Parse(); status != Status::NeedMore)
                return status;
        }
    }

    // The answer to a complete request: the handler's, or the 500 answer for its error.
    std::string Answer(const HttpHandler& handler) const {
        const auto& message = parser_->get();
        const std::string method(message.method_string());
        const bool withBody = !MethodIs(method, "HEAD");
        try {
            HttpRequestInfo request;
            request.Method = method;
            request.Target = std::string(message.target());
            request.Params = DecodeQueryParams(request.Target);
            request.Origin = std::string(message["Origin"]);
            request.Referer = std::string(message["Referer"]);
            const HttpResponseInfo response = handler(request);
            return response.Forbidden ? FormatForbiddenAnswer() : FormatAnswer(response, withBody);
        } catch (const std::exception& error) {
            return FormatErrorAnswer(error.what(), withBody);
        } catch (...) {
            return FormatErrorAnswer("Unknown error", withBody);
        }
    }

private:
    Status Parse() {
        if (!parser_) {
            parser_ = std::make_unique<RequestParser>();
            parser_->header_limit(
                static_cast<std::uint32_t>(std::min<std::size_t>(limits_->MaxHeaderBytes, UINT32_MAX)));
            parser_->body_limit(limits_->MaxBodyBytes);
        }
        while (buffer_.size() > 0) {
            error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more)
                return Status::NeedMore;
            if (ec)
                return Status::Failed;
            if (!methodChecked_ && parser_->is_header_done()) {
                const auto method = parser_->get().method_string();
                if (!MethodIs(method, "GET") && !MethodIs(method, "POST") && !MethodIs(method, "HEAD"))
                    return Status::Failed;
                methodChecked_ = true;
            }
            if (parser_->is_done())
                return Status::Complete;
            if (used == 0)
                return Status::NeedMore;
        }
        return Status::NeedMore;
    }

    const HttpServerLimits* limits_;
    std::unique_ptr<RequestParser> parser_; // made when the first data arrives
    beast::flat_buffer buffer_;             // received and not yet parsed
    std::size_t received_ = 0;
    bool methodChecked_ = false;
};

class Session;

// The connections of all I/O threads that wait for (the rest of) a request, least recently
// active first, and the number of sessions open; shared by the threads under one lock.
class SessionRegistry final {
public:
    explicit SessionRegistry(std::size_t cap) : cap_(cap) {}

    // Counts a new session as open and waiting, first making room when the cap is reached.
    // False when every open session is answering and none can be closed.
    bool Admit(Session& session);
    void Touch(Session& session);
    void StopWaiting(Session& session);
    void Remove(Session& session);
    // Closes the session that has waited longest, on its own thread; false when none waits.
    bool CloseOldestWaiting();

private:
    friend class Session;
    std::shared_ptr<Session> TakeOldestLocked();

    std::mutex mutex_;
    std::list<Session*> waiting_;
    std::size_t open_ = 0;
    const std::size_t cap_;
};

// One I/O thread with its event loop and its handles on the listening sockets.
class Worker final {
public:
    Worker(ServerSettings& settings, SessionRegistry& registry, const std::vector<int>& listeners);
    void Start();
    void Stop(); // returns once the thread has ended; the connections go with the worker
    void Join() { thread_.join(); }

    asio::io_context& Io() { return io_; }
    ServerSettings& settings;
    SessionRegistry& registry;
    std::array<char, kReadPiece> scratch;

private:
    void WaitForConnections(tcp::acceptor& acceptor);
    void AcceptReady(tcp::acceptor& acceptor);
    void Serve(int fd, const sockaddr_storage& peer, socklen_t peerLength);
    bool Admitted(int fd, const sockaddr_storage& peer, socklen_t peerLength);

    asio::io_context io_{1};
    std::vector<tcp::acceptor> acceptors_;
    asio::steady_timer acceptRetry_{io_};
    std::thread thread_;
};

// A connection whose request did not arrive whole at once, or whose answer did not go out at
// once. Owned by the handlers of its pending operations; ends when its worker's loop does.
class Session final : public std::enable_shared_from_this<Session> {
public:
    Session(Worker& worker, int fd, int family, RequestReader reader, Clock::time_point deadline)
        : worker_(worker), registry_(worker.registry),
          socket_(worker.Io(), family == AF_INET6 ? tcp::v6() : tcp::v4(), fd), timer_(worker.Io()),
          requestDeadline_(deadline), reader_(std::move(reader)) {}
    // Also when the worker's loop ends with the session still open.
    ~Session() { registry_.Remove(*this); }

    void StartReading() {
        ArmTimer();
        WaitForData();
    }

    void StartWriting(std::string answer, std::size_t written) {
        answer_ = std::move(answer);
        written_ = written;
        ArmTimer();
        WaitForWrite();
    }

    void Close() {
        if (closed_)
            return;
        closed_ = true;
        registry_.Remove(*this);
        error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

private:
    friend class SessionRegistry;

    void ArmTimer() {
        const auto idleEnd = Clock::now() + worker_.settings.limits.IdleTimeout;
        timer_.expires_at(std::min(idleEnd, requestDeadline_));
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            // A wait already due when the timer was set again still runs: it must not count.
            if (!ec && !self->closed_ && self->timer_.expiry() <= Clock::now())
                self->Close();
        });
    }

    void WaitForData() {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
            if (!self->closed_)
                ec ? self->Close() : self->ReadAvailable();
        });
    }

    void WaitForWrite() {
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
            if (!self->closed_)
                ec ? self->Close() : self->WriteAvailable();
        });
    }

    void ReadAvailable() {
        bool gotData = false;
        switch (reader_.ReadAvailable(socket_.native_handle(), worker_.scratch, gotData)) {
        case RequestReader::Status::Failed:
            Close();
            return;
        case RequestReader::Status::Complete:
            registry_.StopWaiting(*this);
            answer_ = reader_.Answer(worker_.settings.handler);
            reader_ = RequestReader(worker_.settings.limits);
            WriteAvailable();
            return;
        case RequestReader::Status::NeedMore:
            if (gotData) {
                registry_.Touch(*this);
                ArmTimer();
            }
            WaitForData();
            return;
        }
    }

    void WriteAvailable() {
        while (written_ < answer_.size()) {
            const ssize_t n = ::send(socket_.native_handle(), answer_.data() + written_,
                                     answer_.size() - written_, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                WaitForWrite();
                return;
            }
            if (n <= 0) {
                Close();
                return;
            }
            written_ += static_cast<std::size_t>(n);
        }
        Close(); // the end of the stream after the answer
    }

    Worker& worker_;
    SessionRegistry& registry_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    const Clock::time_point requestDeadline_;
    RequestReader reader_;
    std::string answer_;
    std::size_t written_ = 0;
    bool closed_ = false;
    // The registry's, under its lock.
    std::list<Session*>::iterator position_;
    bool listed_ = false;  // in the waiting list
    bool counted_ = false; // counted as open
};

bool SessionRegistry::Admit(Session& session) {
    std::shared_ptr<Session> oldest;
    {
        std::lock_guard lock(mutex_);
        if (open_ >= cap_) {
            oldest = TakeOldestLocked();
            if (!oldest)
                return false;
        }
        ++open_;
        session.counted_ = true;
        session.position_ = waiting_.insert(waiting_.end(), &session);
        session.listed_ = true;
    }
    if (oldest)
        asio::post(oldest->socket_.get_executor(), [oldest] { oldest->Close(); });
    return true;
}

void SessionRegistry::Touch(Session& session) {
    std::lock_guard lock(mutex_);
    if (session.listed_)
        waiting_.splice(waiting_.end(), waiting_, session.position_);
}

void SessionRegistry::StopWaiting(Session& session) {
    std::lock_guard lock(mutex_);
    if (session.listed_) {
        waiting_.erase(session.position_);
        session.listed_ = false;
    }
}

void SessionRegistry::Remove(Session& session) {
    std::lock_guard lock(mutex_);
    if (session.listed_) {
        waiting_.erase(session.position_);
        session.listed_ = false;
    }
    if (session.counted_) {
        --open_;
        session.counted_ = false;
    }
}

bool SessionRegistry::CloseOldestWaiting() {
    std::shared_ptr<Session> oldest;
    {
        std::lock_guard lock(mutex_);
        oldest = TakeOldestLocked();
    }
    if (!oldest)
        return false;
    asio::post(oldest->socket_.get_executor(), [oldest] { oldest->Close(); });
    return true;
}

// Takes the longest waiting session off the list and out of the count; its close is the caller's.
std::shared_ptr<Session> SessionRegistry::TakeOldestLocked() {
    while (!waiting_.empty()) {
        Session* session = waiting_.front();
        waiting_.pop_front();
        session->listed_ = false;
        session->counted_ = false;
        --open_;
        // One already on its way out has nothing left to close.
        if (auto alive = session->weak_from_this().lock())
            return alive;
    }
    return nullptr;
}

Worker::Worker(ServerSettings& serverSettings, SessionRegistry& sessionRegistry,
               const std::vector<int>& listeners)
    : settings(serverSettings), registry(sessionRegistry) {
    for (int listener : listeners) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // A handle of its own on the shared socket: every thread waits for connections on it.
        const int fd = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            throw SystemError::FromErrno(errno);
        try {
            acceptors_.emplace_back(io_, address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
        } catch (const boost::system::system_error& error) {
            ::close(fd);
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
        const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            Serve(fd, peer, length);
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
        registry.CloseOldestWaiting();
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
    const std::shared_ptr<const HttpConnectionFilter> filter = settings.CurrentFilter();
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

void Worker::Serve(int fd, const sockaddr_storage& peer, socklen_t peerLength) {
    const Clock::time_point deadline = Clock::now() + settings.limits.RequestTimeout;
    if (!Admitted(fd, peer, peerLength)) {
        ::close(fd);
        return;
    }
    RequestReader reader(settings.limits);
    bool gotData = false;
    const RequestReader::Status status = reader.ReadAvailable(fd, scratch, gotData);
    if (status == RequestReader::Status::Failed) {
        ::close(fd);
        return;
    }
    std::string answer;
    std::size_t written = 0;
    if (status == RequestReader::Status::Complete) {
        answer = reader.Answer(settings.handler);
        while (written < answer.size()) {
            const ssize_t n = ::send(fd, answer.data() + written, answer.size() - written, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        if (written == answer.size() || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            CloseConnection(fd);
            return;
        }
    }
    std::shared_ptr<Session> session;
    try {
        session = std::make_shared<Session>(*this, fd, peer.ss_family, std::move(reader), deadline);
    } catch (const std::exception&) {
        ::close(fd); // the event loop cannot take it: dropped like a failed accept
        return;
    }
    if (!answer.empty()) {
        session->StartWriting(std::move(answer), written);
    } else if (registry.Admit(*session)) {
        session->StartReading();
    } else {
        session->Close();
    }
}

// The listening sockets and the I/O threads of one switched-on period. The constructor binds;
// Stop() ends every connection and joins the threads.
class EventLoop final {
public:
    EventLoop(ServerSettings& settings, std::uint16_t port);
    ~EventLoop();
    std::uint16_t Port() const { return port_; }
    void Start();

private:
    void Stop();

    ServerSettings& settings_;
    SessionRegistry registry_;
    std::vector<int> listeners_;
    std::vector<std::unique_ptr<Worker>> workers_; // after the registry, which they use to the end
    std::uint16_t port_ = 0;
};

EventLoop::EventLoop(ServerSettings& settings, std::uint16_t port)
    : settings_(settings), registry_(settings.limits.MaxConnections) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_port = htons(port);
    const int fd = Listen(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    if (fd < 0) {
        if (errno == EADDRINUSE)
            throw Exception("Could not bind socket. Address and port are already in use.");
        throw SystemError::FromErrno(errno);
    }
    listeners_.push_back(fd);
    socklen_t length = sizeof v4;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&v4), &length);
    port_ = ntohs(v4.sin_port);

    // The IPv6 loopback too, so that nobody else can take the address a browser tries first
    // for "localhost". Without IPv6, or with that port taken, IPv4 alone serves.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(port_);
    if (const int fd6 = Listen(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6); fd6 >= 0)
        listeners_.push_back(fd6);

    RaiseDescriptorLimit(settings.limits.MaxConnections + kOtherDescriptors);
}

EventLoop::~EventLoop() {
    Stop();
    for (int fd : listeners_)
        ::close(fd);
}

void EventLoop::Start() {
    try {
        for (std::size_t i = 0; i < kIoThreads; ++i) {
            workers_.push_back(std::make_unique<Worker>(settings_, registry_, listeners_));
            workers_.back()->Start();
        }
    } catch (...) {
        Stop();
        throw;
    }
}

void EventLoop::Stop() {
    for (auto& worker : workers_)
        worker->Stop();
    // With every thread ended, each worker's loop takes its connections with it.
    workers_.clear();
}

} // namespace

struct HttpServer::Impl {
    Impl(HttpHandler handler, HttpServerLimits limits) : settings(std::move(handler), limits) {}

    ServerSettings settings;
    // Serialises switching on and off; held for the whole of either, so that a switch-off has
    // joined the I/O threads before the next switch-on starts any.
    std::mutex switchMutex;
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> active{false};
    std::atomic<std::uint16_t> boundPort{0};
    std::unique_ptr<EventLoop> loop;
};

std::string NetworkEndpoint::AddressText() const {
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(IsV6 ? AF_INET6 : AF_INET, Address.data(), text, sizeof text);
    return text;
}

std::string NetworkEndpoint::ToString() const {
    return IsV6 ? "[" + AddressText() + "]:" + std::to_string(Port) : AddressText() + ":" + std::to_string(Port);
}

HttpServer::HttpServer(HttpHandler handler, HttpServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

HttpServer::~HttpServer() {
    SetActive(false);
}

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
    if (active) {
        auto loop = std::make_unique<EventLoop>(impl_->settings, impl_->port);
        loop->Start();
        impl_->boundPort = loop->Port();
        impl_->loop = std::move(loop);
        impl_->active = true;
    } else {
        impl_->loop.reset();
        impl_->active = false;
    }
}

bool HttpServer::Active() const {
    return impl_->active;
}

void HttpServer::SetConnectionFilter(HttpConnectionFilter filter) {
    impl_->settings.SetFilter(std::move(filter));
}
