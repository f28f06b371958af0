// The endpoint's server: a fixed pool of I/O threads, each running an event loop of its own that
// accepts from the shared listening sockets, reads, answers and closes without ever blocking, so
// idle or slow clients cost a little memory each and no thread.
//
// A request that has arrived whole by the time its connection is accepted is answered at once,
// without registering the connection with the event loop; any other connection becomes an
// Session.
#include "http/Server.h"

#include "http/ConnectionRegistry.h"
#include "http/DescriptorPassing.h"
#include "http/Session.h"
#include "http/ListeningSockets.h"
#include "peer/PeerOwner.h"
#include "peer/SocketAddress.h"

#include "http/EpollLoop.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace Http {

using Clock = std::chrono::steady_clock;

namespace {

// As many as the two cores this runs on: an answer costs little, the connections' own setting
// up and tearing down in the system costs most, and that is spread over both.
constexpr std::size_t kIoThreads = 2;
// Descriptors the rest of the process may need besides the connections.
constexpr std::size_t kOtherDescriptors = 256;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(20);
// At most this many queued connections are accepted at one wake-up before any is served, and
// never more than half the descriptors kept beside the connection cap (see acceptBurst).
constexpr std::size_t kAcceptBurst = 128;

// The kernel keeps the reset of a connection still in the accept queue as its pending error.
bool resetByPeer(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0;
}

// A desktop session's soft limit of 1,024 descriptors would stop accepting below the connection
// cap; the hard limit is the administrator's word and stays.
void raiseDescriptorLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The connection cap under the descriptor limit (raised first as far as it may be): the limit
// less the descriptors the rest of the process needs, when that is lower than the cap asked
// for, so that a flood of connections meets the cap's eviction before the process runs out of
// descriptors for its settings file and the rest. Under a small limit the spare shrinks to half.
std::size_t connectionCap(std::size_t wanted) {
    raiseDescriptorLimit(wanted + kOtherDescriptors);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    const std::size_t available = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t spare = std::min(kOtherDescriptors, available / 2);
    return std::max<std::size_t>(1, std::min(wanted, available - spare));
}

// The burst of connections accepted before any is served: a burst held at the cap must still
// leave the process descriptors for its settings file and the rest.
std::size_t acceptBurst(std::size_t cap) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kAcceptBurst;
    const std::size_t available = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t spare = available > cap ? available - cap : 0;
    return std::clamp<std::size_t>(spare / 2, 1, kAcceptBurst);
}

// One I/O thread with its event loop, which watches every listening socket. A connection wakes
// one waiting thread only, and a thread takes what is queued, up to a burst, per wake-up: the
// socket stays armed, so any further queued connection is reported again at once, to whichever
// thread is free.
class Worker final : private EpollLoop::Timer {
public:
    Worker(ServerSetup& setup, ConnectionRegistry& registry, const std::vector<int>& listeners,
           std::size_t burst);
    ~Worker();
    void start();
    void adopt(Core::FileDescriptor fd); // from any thread
    // From any thread: receives handed-over connections from the socket too. Every worker
    // watches it, and a message wakes one of them.
    void receiveFrom(std::shared_ptr<const Core::FileDescriptor> source);
    void stop(); // returns once the thread has ended and every connection of the worker is closed

private:
    class Listener final : public EpollLoop::Watcher {
    public:
        Listener(Worker& worker, int fd);
        int fd() const { return fd_; }
        // The local end of every connection it accepts, where it is bound to one address.
        const std::optional<Peer::NetworkEndpoint>& localEnd() const { return localEnd_; }
        void ready(std::uint32_t) override { worker_.acceptOne(*this); }

    private:
        Worker& worker_;
        const int fd_;
        std::optional<Peer::NetworkEndpoint> localEnd_;
    };

    // One hand-over socket as this worker watches it; the socket is closed once no worker
    // holds it any more, so its number cannot be taken by another while one still watches it.
    class HandOverSource final : public EpollLoop::Watcher {
    public:
        HandOverSource(Worker& worker, std::shared_ptr<const Core::FileDescriptor> fd)
            : worker_(worker), fd_(std::move(fd)) {}
        int fd() const { return fd_->get(); }
        void ready(std::uint32_t) override { worker_.receiveHandedOver(*this); }

    private:
        Worker& worker_;
        const std::shared_ptr<const Core::FileDescriptor> fd_;
    };

    void expired() override; // the pause after running out of descriptors is over
    void watchListeners();
    void forgetListeners();
    void acceptOne(const Listener& listener);
    void serveAdopted(Core::FileDescriptor fd);
    void receiveHandedOver(HandOverSource& source);
    // listener: null for a connection accepted by another process.
    void serve(Core::FileDescriptor fd, const sockaddr_storage& peer, socklen_t peerLength,
               const Listener* listener);
    bool admitted(int fd, const sockaddr_storage& peer, socklen_t peerLength, const Listener* listener);

    ServerSetup& setup_;
    ConnectionRegistry& registry_;
    const std::size_t burst_;
    EpollLoop loop_; // before what it dispatches to, so it goes last
    std::vector<std::unique_ptr<Listener>> listeners_;
    Session::OpenSessions sessions_;
    std::unordered_map<int, std::shared_ptr<HandOverSource>> sources_; // by descriptor
    ReadScratch scratch_;
    std::thread thread_;
};

Worker::Worker(ServerSetup& setup, ConnectionRegistry& registry, const std::vector<int>& listeners,
               std::size_t burst)
    : setup_(setup), registry_(registry), burst_(burst) {
    for (int fd : listeners)
        listeners_.push_back(std::make_unique<Listener>(*this, fd));
    watchListeners();
}

Worker::~Worker() {
    stop();
    loop_.cancelTimer(*this);
}

void Worker::watchListeners() {
    for (const auto& listener : listeners_)
        loop_.watch(listener->fd(), EPOLLIN | EPOLLEXCLUSIVE, *listener);
}

void Worker::forgetListeners() {
    for (const auto& listener : listeners_)
        loop_.forget(listener->fd());
}

void Worker::start() {
    try {
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "http-endpoint");
            for (;;) {
                try {
                    loop_.run();
                    return;
                } catch (const std::exception&) {
                    // Out of memory in one connection: the others are still served.
                }
            }
        });
    } catch (const std::system_error& error) {
        throw Core::SystemError::fromErrno(error.code().value());
    }
}

void Worker::stop() {
    loop_.stop();
    if (thread_.joinable())
        thread_.join();
    Session::OpenSessions open;
    open.swap(sessions_);
    for (const auto& entry : open)
        entry.second->close();
}

void Worker::expired() {
    try {
        // From a clean slate, so that a listener a failed attempt did add is not refused as known.
        forgetListeners();
        watchListeners();
    } catch (const std::exception&) {
        loop_.setTimer(*this, Clock::now() + kAcceptRetryDelay);
    }
}

Worker::Listener::Listener(Worker& worker, int fd) : worker_(worker), fd_(fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    const Peer::NetworkEndpoint end = Peer::toNetworkEndpoint(address);
    const bool wildcard =
        std::all_of(end.address.begin(), end.address.end(), [](auto byte) { return byte == 0; });
    if (!wildcard)
        localEnd_ = end;
}

void Worker::acceptOne(const Listener& listener) {
    // What is queued is accepted first, up to a burst, and only then looked at: where the peer's
    // owner must be read from the kernel's tables, one reading then covers the whole burst.
    struct Accepted {
        Core::FileDescriptor fd;
        sockaddr_storage peer{};
        socklen_t length = sizeof(sockaddr_storage);
    };
    std::vector<Accepted> burst;
    int error = 0;
    while (burst.size() < burst_) {
        Accepted one;
        one.fd.reset(::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&one.peer), &one.length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!one.fd) {
            error = errno;
            break;
        }
        burst.push_back(std::move(one));
    }
    if (!burst.empty()) {
        const Peer::PeersAcceptedBy accepted(Clock::now());
        for (Accepted& one : burst)
            serve(std::move(one.fd), one.peer, one.length, &listener);
        return; // an error after the first is met again at the next wake-up
    }
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
        error == EPROTO || error == EPERM)
        return; // taken by another thread, or gone before it was accepted
    // Out of descriptors or memory: make room by the same rule as the connection cap, and stop
    // watching for a little rather than be woken again and again by the same queued connection.
    registry_.closeOldestWaiting();
    forgetListeners();
    loop_.setTimer(*this, Clock::now() + kAcceptRetryDelay);
}

void Worker::adopt(Core::FileDescriptor fd) {
    // Work dropped unrun (the loop is going) takes the descriptor with it.
    auto owned = std::make_shared<Core::FileDescriptor>(std::move(fd));
    loop_.post([this, owned] { serveAdopted(std::move(*owned)); });
}

void Worker::receiveFrom(std::shared_ptr<const Core::FileDescriptor> source) {
    loop_.post([this, source = std::move(source)] {
        auto watched = std::make_shared<HandOverSource>(*this, source);
        try {
            loop_.watch(watched->fd(), EPOLLIN | EPOLLEXCLUSIVE, *watched);
        } catch (const std::exception&) {
            // Not watched here: the other workers still receive from it.
            return;
        }
        sources_[watched->fd()] = std::move(watched);
    });
}

void Worker::receiveHandedOver(HandOverSource& source) {
    // One message (a burst of connections) per wake-up: the socket stays armed, so any further
    // one is reported again at once, to whichever thread is free, and no receive is spent
    // finding the queue empty.
    ReceivedDescriptors received = receiveDescriptors(source.fd());
    switch (received.state) {
    case ReceivedDescriptors::Status::Descriptors: {
        // Accepted before they were sent: one reading of the tables, where those are read,
        // covers the whole message.
        const Peer::PeersAcceptedBy accepted(Clock::now());
        for (Core::FileDescriptor& fd : received.fds)
            serveAdopted(std::move(fd));
        break;
    }
    case ReceivedDescriptors::Status::Nothing:
    case ReceivedDescriptors::Status::WouldBlock:
        break;
    case ReceivedDescriptors::Status::Closed: {
        // Ended or failed: shut down, so that every holder (the other workers, the
        // registration) learns of it, and no longer watched here.
        ::shutdown(source.fd(), SHUT_RDWR);
        const int fd = source.fd();
        loop_.forget(fd);
        sources_.erase(fd); // source with it: nothing of it is used from here on
        break;
    }
    }
}

void Worker::serveAdopted(Core::FileDescriptor fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // A listening or unconnected socket has no peer and goes here.
    if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return;
    serve(std::move(fd), peer, length, nullptr);
}

bool Worker::admitted(int fd, const sockaddr_storage& peer, socklen_t peerLength, const Listener* listener) {
    if (!Peer::isLoopback(peer, peerLength))
        return false; // the browser runs on this machine; nobody else may drive it
    const std::shared_ptr<const ConnectionFilter> filter = setup_.currentFilter();
    if (!filter)
        return true;
    // A connection its client has already reset can be answered no more: dropped before the
    // owner is looked up, so that a flood of them never has the kernel's tables read for it.
    if (resetByPeer(fd))
        return false;
    // A socket bound to one address gives that as the local end; only the all-addresses one
    // must be asked which address the peer reached.
    Peer::NetworkEndpoint localEnd;
    if (listener && listener->localEnd()) {
        localEnd = *listener->localEnd();
    } else {
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
            return false;
        localEnd = Peer::toNetworkEndpoint(local);
    }
    try {
        return (*filter)(localEnd, Peer::toNetworkEndpoint(peer));
    } catch (...) {
        return false;
    }
}

void Worker::serve(Core::FileDescriptor fd, const sockaddr_storage& peer, socklen_t peerLength,
                   const Listener* listener) {
    const Clock::time_point deadline = Clock::now() + setup_.limits().requestTimeout;
    if (!admitted(fd.get(), peer, peerLength, listener))
        return;
    RequestReader reader(setup_.limits());
    bool gotData = false;
    const RequestReader::Status status = receiveAvailable(fd.get(), reader, scratch_, gotData);
    if (status == RequestReader::Status::Refused)
        return;
    std::string answer;
    std::size_t written = 0;
    if (status == RequestReader::Status::Complete) {
        answer = setup_.respond(reader.request());
        reader.reset();
        if (sendAvailable(fd.get(), answer, written) != SendProgress::WouldBlock)
            return; // sent, or the client has gone: closing ends the stream
    }
    std::shared_ptr<Session> session;
    try {
        session = Session::open(sessions_, loop_, setup_, registry_, scratch_, std::move(fd),
                                    std::move(reader), deadline);
        if (!answer.empty())
            session->startWriting(std::move(answer), written);
        else if (registry_.admit(*session))
            session->startReading();
        else
            session->close();
    } catch (const std::exception&) {
        // The event loop cannot take it: dropped like a failed accept.
        if (session)
            session->close();
    }
}

// The listening sockets and the I/O threads of one period of listening. The constructor binds
// (no port: nothing, the connections are handed in); the destructor ends every connection and
// joins the threads.
class ListeningPeriod final {
public:
    ListeningPeriod(ServerSetup& setup, std::optional<std::uint16_t> port)
        : setup_(setup), cap_(connectionCap(setup.limits().maxConnections)), registry_(cap_) {
        if (port)
            listeners_.emplace(*port);
    }
    ~ListeningPeriod() { stop(); }
    std::uint16_t port() const { return listeners_ ? listeners_->port() : 0; }
    std::optional<std::uint32_t> loopbackV6Holder() const {
        return listeners_ ? listeners_->loopbackV6Holder() : std::nullopt;
    }

    void adopt(Core::FileDescriptor fd) {
        if (workers_.empty())
            return;
        workers_[nextWorker_++ % workers_.size()]->adopt(std::move(fd));
    }

    void receiveFrom(Core::FileDescriptor fd) {
        const auto source = std::make_shared<const Core::FileDescriptor>(std::move(fd));
        for (auto& worker : workers_)
            worker->receiveFrom(source);
    }

    void start() {
        try {
            for (std::size_t i = 0; i < kIoThreads; ++i) {
                workers_.push_back(std::make_unique<Worker>(
                    setup_, registry_, listeners_ ? listeners_->descriptors() : std::vector<int>(),
                    acceptBurst(cap_)));
                workers_.back()->start();
            }
        } catch (...) {
            stop();
            throw;
        }
    }

private:
    void stop() {
        for (auto& worker : workers_)
            worker->stop();
        // With every thread ended, each worker's loop takes its connections with it.
        workers_.clear();
    }

    ServerSetup& setup_;
    std::optional<ListeningSockets> listeners_;
    const std::size_t cap_;
    ConnectionRegistry registry_;
    std::vector<std::unique_ptr<Worker>> workers_; // after the registry, which they use to the end
    std::size_t nextWorker_ = 0; // under Server's switchMutex, which every Adopt holds
};

} // namespace

struct Server::Impl {
    Impl(Handler handler, std::string serverName, ServerLimits limits)
        : setup(std::move(handler), std::move(serverName), limits) {}

    ServerSetup setup;
    // Serialises starting and stopping; held for the whole of either, so that a stop has joined
    // the I/O threads before the next start starts any.
    std::mutex switchMutex;
    // Read by isListening() and port() from any thread without taking switchMutex.
    std::atomic<std::uint16_t> boundPort{0};
    std::optional<std::uint32_t> v6Holder; // under switchMutex
    std::unique_ptr<ListeningPeriod> loop;
};

Server::Server(Handler handler, std::string serverName, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(serverName), limits)) {}

Server::~Server() {
    stop();
}

void Server::start(std::uint16_t port) {
    std::lock_guard lock(impl_->switchMutex);
    if (impl_->loop)
        return;
    auto loop = std::make_unique<ListeningPeriod>(impl_->setup, port);
    loop->start();
    impl_->boundPort = loop->port();
    impl_->v6Holder = loop->loopbackV6Holder();
    impl_->loop = std::move(loop);
}

void Server::startWithoutListening() {
    std::lock_guard lock(impl_->switchMutex);
    if (impl_->loop)
        return;
    auto loop = std::make_unique<ListeningPeriod>(impl_->setup, std::nullopt);
    loop->start();
    impl_->loop = std::move(loop);
}

void Server::adopt(Core::FileDescriptor connection) {
    std::lock_guard lock(impl_->switchMutex);
    if (impl_->loop)
        impl_->loop->adopt(std::move(connection));
}

void Server::receiveHandedOver(Core::FileDescriptor unixSocket) {
    std::lock_guard lock(impl_->switchMutex);
    if (impl_->loop) {
        impl_->loop->receiveFrom(std::move(unixSocket));
        return;
    }
    // The sender's next hand-over fails at once and it closes the connection.
    ::shutdown(unixSocket.get(), SHUT_RD);
}

void Server::stop() {
    std::lock_guard lock(impl_->switchMutex);
    impl_->loop.reset();
    impl_->boundPort = 0;
}

bool Server::isListening() const {
    return impl_->boundPort != 0;
}

std::uint16_t Server::port() const {
    return impl_->boundPort;
}

std::optional<std::uint32_t> Server::loopbackV6Holder() const {
    std::lock_guard lock(impl_->switchMutex);
    return impl_->loop ? impl_->v6Holder : std::nullopt;
}

void Server::setConnectionFilter(ConnectionFilter filter) {
    impl_->setup.setFilter(std::move(filter));
}

} // namespace Http
