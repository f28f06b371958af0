// The endpoint's server: one I/O thread runs an Asio event loop that accepts, reads, answers and
// closes every connection without ever blocking, so idle or slow clients cost a little memory
// each and no thread. Each connection has one timer, always set to the nearer of its idle limit
// and its whole-request limit. Connections are kept in order of their last data, which names
// the one to close when the cap is reached.
#include "HttpServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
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

// A short listen queue drops connection attempts (each costing the client a second's retry)
// even while they are accepted at once, so the queue is as long as the system allows.
constexpr int kListenBacklog = asio::socket_base::max_listen_connections;
constexpr std::size_t kReadPiece = 16 * 1024;
// Descriptors the rest of the process may need besides the connections.
constexpr std::size_t kOtherDescriptors = 256;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

bool MethodIs(beast::string_view method, std::string_view upper) {
    if (method.size() != upper.size())
        return false;
    for (std::size_t i = 0; i < method.size(); ++i) {
        char c = method[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i])
            return false;
    }
    return true;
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

NetworkEndpoint ToNetworkEndpoint(const tcp::endpoint& endpoint) {
    NetworkEndpoint out;
    out.Port = endpoint.port();
    const asio::ip::address address = endpoint.address();
    if (address.is_v6()) {
        out.IsV6 = true;
        out.Address = address.to_v6().to_bytes();
    } else {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.Address.begin());
    }
    return out;
}

bool IsLoopback(const asio::ip::address& address) {
    return address.is_v4() ? address.to_v4().to_bytes()[0] == 127 : address.to_v6().is_loopback();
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

[[noreturn]] void ThrowBindError(const error_code& ec) {
    if (ec == asio::error::address_in_use)
        throw Exception("Could not bind socket. Address and port are already in use.");
    throw SystemError::FromErrno(ec.value());
}

class Session;

// What outlives switching off and on: the handler, the limits and the filter.
struct ServerSettings {
    ServerSettings(HttpHandler h, HttpServerLimits l) : handler(std::move(h)), limits(l) {
        if (limits.MaxConnections == 0)
            limits.MaxConnections = 1;
    }

    std::shared_ptr<const HttpConnectionFilter> CurrentFilter() {
        std::lock_guard lock(filterMutex);
        return filter;
    }

    HttpHandler handler;
    HttpServerLimits limits;
    std::mutex filterMutex;
    std::shared_ptr<const HttpConnectionFilter> filter;
};

// The listening sockets, the open connections and the I/O thread of one switched-on period.
// Binding happens in the constructor; after Run() everything but Stop() is the I/O thread's.
class EventLoop final {
public:
    EventLoop(ServerSettings& settings, std::uint16_t port);
    ~EventLoop();
    std::uint16_t Port() const { return port_; }
    void Run();
    void Stop(); // ends every connection and joins the I/O thread

    ServerSettings& settings;
    std::list<Session*> sessions; // least recently active first

private:
    void Accept(tcp::acceptor& acceptor);
    void Accepted(tcp::acceptor& acceptor, const error_code& ec, tcp::socket socket);
    bool Admit(const tcp::socket& socket);
    bool CloseOldestWaiting();

    asio::io_context io_{1};
    tcp::acceptor v4_{io_};
    std::optional<tcp::acceptor> v6_;
    asio::steady_timer acceptRetry_{io_};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// One connection, from accept to close. Owned by the handlers of its pending operations; the
// server's list holds it only while it is open.
class Session final : public std::enable_shared_from_this<Session> {
public:
    Session(EventLoop& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()),
          requestDeadline_(Clock::now() + server.settings.limits.RequestTimeout) {}

    void Start() {
        position_ = server_.sessions.insert(server_.sessions.end(), this);
        error_code ignored;
        socket_.non_blocking(true, ignored);
        ArmTimer();
        ReadAvailable(); // the request has often arrived with the connection
    }

    bool Waiting() const { return waiting_; }

    void Close() {
        if (closed_)
            return;
        closed_ = true;
        server_.sessions.erase(position_);
        error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

private:
    enum class Parsed { NeedMore, Done, Refused };

    void ArmTimer() {
        const auto idleEnd = Clock::now() + server_.settings.limits.IdleTimeout;
        timer_.expires_at(std::min(idleEnd, requestDeadline_));
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            // A wait already due when the timer was set again still runs: it must not count.
            if (!ec && !self->closed_ && self->timer_.expiry() <= Clock::now())
                self->Close();
        });
    }

    void WaitForData() {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
            if (self->closed_)
                return;
            if (ec)
                self->Close();
            else
                self->ReadAvailable();
        });
    }

    void ReadAvailable() {
        bool gotData = false;
        for (;;) {
            const std::size_t budget = server_.settings.limits.MaxRequestBytes - received_;
            if (budget == 0) {
                Close(); // the request is larger than a request may be
                return;
            }
            error_code ec;
            const std::size_t n = socket_.read_some(buffer_.prepare(std::min(kReadPiece, budget)), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (ec) {
                Close(); // gone, or reset, before the request was complete
                return;
            }
            buffer_.commit(n);
            received_ += n;
            gotData = true;
            switch (Parse()) {
            case Parsed::NeedMore:
                continue;
            case Parsed::Refused:
                Close();
                return;
            case Parsed::Done:
                Answer();
                return;
            }
        }
        if (gotData) {
            server_.sessions.splice(server_.sessions.end(), server_.sessions, position_);
            ArmTimer();
        }
        WaitForData();
    }

    Parsed Parse() {
        if (!parser_) {
            parser_.emplace();
            parser_->header_limit(static_cast<std::uint32_t>(
                std::min<std::size_t>(server_.settings.limits.MaxHeaderBytes, UINT32_MAX)));
            parser_->body_limit(server_.settings.limits.MaxBodyBytes);
        }
        while (buffer_.size() > 0) {
            error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more)
                return Parsed::NeedMore;
            if (ec)
                return Parsed::Refused; // broken or oversized: closed without an answer
            if (!methodChecked_ && parser_->is_header_done()) {
                const auto method = parser_->get().method_string();
                if (!MethodIs(method, "GET") && !MethodIs(method, "POST") && !MethodIs(method, "HEAD"))
                    return Parsed::Refused;
                methodChecked_ = true;
            }
            if (parser_->is_done())
                return Parsed::Done;
            if (used == 0)
                return Parsed::NeedMore;
        }
        return Parsed::NeedMore;
    }

    void Answer() {
        waiting_ = false;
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
            answer_ = FormatAnswer(server_.settings.handler(request), withBody);
        } catch (const std::exception& error) {
            answer_ = FormatErrorAnswer(error.what(), withBody);
        } catch (...) {
            answer_ = FormatErrorAnswer("Unknown error", withBody);
        }
        parser_.reset();
        buffer_ = beast::flat_buffer();
        WriteAvailable();
    }

    void WriteAvailable() {
        while (written_ < answer_.size()) {
            error_code ec;
            written_ +=
                socket_.write_some(asio::buffer(answer_.data() + written_, answer_.size() - written_), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                socket_.async_wait(tcp::socket::wait_write,
                                   [self = shared_from_this()](const error_code& ec) {
                                       if (self->closed_)
                                           return;
                                       if (ec)
                                           self->Close();
                                       else
                                           self->WriteAvailable();
                                   });
                return;
            }
            if (ec) {
                Close();
                return;
            }
        }
        // The client learns the answer is complete from the end of the stream.
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        Close();
    }

    EventLoop& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    const Clock::time_point requestDeadline_;
    std::list<Session*>::iterator position_;
    std::optional<RequestParser> parser_; // made when the first data arrives
    beast::flat_buffer buffer_;           // received and not yet parsed
    std::size_t received_ = 0;
    std::string answer_;
    std::size_t written_ = 0;
    bool methodChecked_ = false;
    bool waiting_ = true; // still waiting for (the rest of) its request
    bool closed_ = false;
};

EventLoop::EventLoop(ServerSettings& serverSettings, std::uint16_t port) : settings(serverSettings) {
    error_code ec;
    if (v4_.open(tcp::v4(), ec); ec)
        throw SystemError::FromErrno(ec.value());
    v4_.set_option(asio::socket_base::reuse_address(true), ec);
    v4_.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec)
        v4_.listen(kListenBacklog, ec);
    if (ec)
        ThrowBindError(ec);
    port_ = v4_.local_endpoint(ec).port();

    // The IPv6 loopback too, so that nobody else can take the address a browser tries first
    // for "localhost". Without IPv6, or with that port taken, IPv4 alone serves.
    v6_.emplace(io_);
    v6_->open(tcp::v6(), ec);
    if (!ec)
        v6_->set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        v6_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        v6_->bind(tcp::endpoint(asio::ip::address_v6::loopback(), port_), ec);
    if (!ec)
        v6_->listen(kListenBacklog, ec);
    if (ec)
        v6_.reset();

    RaiseDescriptorLimit(settings.limits.MaxConnections + kOtherDescriptors);
}

EventLoop::~EventLoop() {
    if (thread_.joinable())
        Stop();
}

void EventLoop::Run() {
    Accept(v4_);
    if (v6_)
        Accept(*v6_);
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

void EventLoop::Stop() {
    asio::post(io_, [this] {
        error_code ignored;
        v4_.close(ignored);
        if (v6_)
            v6_->close(ignored);
        acceptRetry_.cancel();
        while (!sessions.empty())
            sessions.front()->Close();
        // With nothing left to wait for, the loop ends by itself.
    });
    thread_.join();
}

void EventLoop::Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](const error_code& ec, tcp::socket socket) {
        Accepted(acceptor, ec, std::move(socket));
    });
}

void EventLoop::Accepted(tcp::acceptor& acceptor, const error_code& ec, tcp::socket socket) {
    if (!acceptor.is_open())
        return; // switched off
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
        // Make room by the same rule as the connection cap; with nothing to close, wait a
        // little rather than spin on the error.
        if (CloseOldestWaiting()) {
            Accept(acceptor);
        } else {
            acceptRetry_.expires_after(kAcceptRetryDelay);
            acceptRetry_.async_wait([this, &acceptor](const error_code& waitError) {
                if (!waitError && acceptor.is_open())
                    Accept(acceptor);
            });
        }
        return;
    }
    if (!ec && Admit(socket)) {
        // With no connection to make room, the new one is dropped as it goes out of scope.
        if (sessions.size() < settings.limits.MaxConnections || CloseOldestWaiting())
            std::make_shared<Session>(*this, std::move(socket))->Start();
    }
    Accept(acceptor);
}

bool EventLoop::Admit(const tcp::socket& socket) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || !IsLoopback(peer.address()))
        return false; // the browser runs on this machine; nobody else may drive it
    const std::shared_ptr<const HttpConnectionFilter> filter = settings.CurrentFilter();
    if (!filter || !*filter)
        return true;
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (ec)
        return false;
    try {
        return (*filter)(ToNetworkEndpoint(local), ToNetworkEndpoint(peer));
    } catch (...) {
        return false;
    }
}

bool EventLoop::CloseOldestWaiting() {
    for (Session* session : sessions) {
        if (session->Waiting()) {
            session->Close();
            return true;
        }
    }
    return false;
}

} // namespace

struct HttpServer::Impl {
    Impl(HttpHandler handler, HttpServerLimits limits) : settings(std::move(handler), limits) {}

    ServerSettings settings;
    // Serialises switching on and off; held for the whole of either, so that a switch-off has
    // joined the I/O thread before the next switch-on starts one.
    std::mutex switchMutex;
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> active{false};
    std::atomic<std::uint16_t> boundPort{0};
    std::unique_ptr<EventLoop> loop;
};

std::string NetworkEndpoint::ToString() const {
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(IsV6 ? AF_INET6 : AF_INET, Address.data(), text, sizeof text);
    return IsV6 ? "[" + std::string(text) + "]:" + std::to_string(Port)
                : std::string(text) + ":" + std::to_string(Port);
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
        loop->Run();
        impl_->boundPort = loop->Port();
        impl_->loop = std::move(loop);
        impl_->active = true;
    } else {
        impl_->loop->Stop();
        impl_->loop.reset();
        impl_->active = false;
    }
}

bool HttpServer::Active() const {
    return impl_->active;
}

void HttpServer::SetConnectionFilter(HttpConnectionFilter filter) {
    auto shared = filter ? std::make_shared<const HttpConnectionFilter>(std::move(filter)) : nullptr;
    std::lock_guard lock(impl_->settings.filterMutex);
    impl_->settings.filter = std::move(shared);
}
