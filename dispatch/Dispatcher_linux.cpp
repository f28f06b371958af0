#include "dispatch/Dispatcher.h"

#include "core/FileDescriptor.h"
#include "http/DescriptorPassing.h"
#include "http/EpollLoop.h"
#include "peer/NetworkEndpoint.h"
#include "peer/SocketAddress.h"
#include "peer/PeerOwner.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Dispatch {

namespace {
// Two sessions of one user are usual; more than this from one user is a fault or a flood.
constexpr std::size_t kMostRegistrationsPerUser = 16;
// All users together. With the send buffer below this bounds the descriptors in flight (sent,
// not yet received), which the kernel counts against the service's descriptor limit
// (LimitNOFILE in the unit): a program that never reads cannot stop hand-overs to the others.
constexpr std::size_t kMostRegistrations = 2048;
// Room for a burst of about a hundred hand-overs waiting to be received by one program.
constexpr int kRegistrationSendBuffer = 64 * 1024;
// Out of descriptors: a pause before the listeners, which stay ready, are tried again.
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(20);
// Connections accepted per wake-up before the other sockets get a turn; the listeners stay
// armed, so the rest are reported again at once. A burst goes to each program in one message.
constexpr int kAcceptsPerWakeUp = 32;
static_assert(static_cast<std::size_t>(kAcceptsPerWakeUp) <= Http::kMostDescriptorsPerMessage);
static_assert(static_cast<std::size_t>(kAcceptsPerWakeUp) <= Peer::kMostOwnersAskedTogether);

bool isWildcard(const Peer::NetworkEndpoint& end) {
    return std::all_of(end.address.begin(), end.address.end(), [](auto byte) { return byte == 0; });
}

void log(const std::string& line) {
    std::cerr << "vestrak-dispatch: " << line << std::endl;
}

// A listener stays ready while its queue waits, so without a pause a thread out of descriptors
// would spin on it; connections wait in the queue meanwhile.
void pauseWhenOutOfDescriptors(int error) {
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
        std::this_thread::sleep_for(kOutOfDescriptorsPause);
}
} // namespace

struct Dispatcher::Impl {
    class TcpListener final : public Http::EpollLoop::Watcher {
    public:
        TcpListener(Impl& owner, int fd) : owner_(owner), fd_(fd) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                const Peer::NetworkEndpoint end = Peer::toNetworkEndpoint(address);
                if (!isWildcard(end))
                    localEnd_ = end;
            }
        }
        void ready(std::uint32_t) override { owner_.acceptConnections(*this); }
        int fd() const { return fd_; }
        const std::optional<Peer::NetworkEndpoint>& localEnd() const { return localEnd_; }

    private:
        Impl& owner_;
        const int fd_;
        std::optional<Peer::NetworkEndpoint> localEnd_;
    };

    class RegistrationListener final : public Http::EpollLoop::Watcher {
    public:
        RegistrationListener(Impl& owner, int fd) : owner_(owner), fd_(fd) {}
        void ready(std::uint32_t) override { owner_.acceptRegistrations(); }
        int fd() const { return fd_; }

    private:
        Impl& owner_;
        const int fd_;
    };

    // One program's registration: watched only to learn when it goes.
    class Registration final : public Http::EpollLoop::Watcher {
    public:
        Registration(Impl& owner, Core::FileDescriptor fd, std::uint32_t uid)
            : owner_(owner), fd_(std::move(fd)), uid_(uid) {}
        void ready(std::uint32_t events) override { owner_.registrationReady(*this, events); }
        int fd() const { return fd_.get(); }
        std::uint32_t uid() const { return uid_; }

    private:
        Impl& owner_;
        Core::FileDescriptor fd_;
        const std::uint32_t uid_;
    };

    Impl(std::vector<int> tcp, int registration)
        : table(kMostRegistrationsPerUser, kMostRegistrations), registrationListener(*this, registration) {
        for (int fd : tcp)
            tcpListeners.push_back(std::make_unique<TcpListener>(*this, fd));
    }

    void acceptConnections(const TcpListener& listener);
    // The two ends of a connection to look its owner up by; no value when it is not from this
    // machine.
    std::optional<Peer::TcpConnectionEnds> endsOf(int fd, const sockaddr_storage& peer, socklen_t peerLength,
                                                  const TcpListener& listener);
    void handOver(const std::vector<Core::FileDescriptor>& burst,
                  const std::vector<std::optional<std::uint32_t>>& owners);
    void acceptRegistrations();
    void registrationReady(Registration& registration, std::uint32_t events);
    void drop(int registrationFd, const char* why);

    Http::EpollLoop loop; // registrations, and connections as well
    Http::EpollLoop acceptLoop; // connections only, on a second thread: accepting is most of the work
    std::thread acceptThread;
    // Lookups share it; a registration is added or removed alone. A lookup holds it until its
    // descriptor is sent, so a registration removed meanwhile is never sent to (its number could
    // be taken by another user's once closed).
    std::shared_mutex tableMutex;
    RegistrationTable table; // under tableMutex
    std::vector<std::unique_ptr<TcpListener>> tcpListeners;
    RegistrationListener registrationListener;
    std::map<int, std::shared_ptr<Registration>> registrations;
};

void Dispatcher::Impl::acceptConnections(const TcpListener& listener) {
    // What is queued is accepted first, up to a burst, and only then looked up (in one exchange
    // with the kernel) and handed over: the connections of one user go to their program in one
    // message.
    std::vector<Core::FileDescriptor> burst;
    std::vector<Peer::TcpConnectionEnds> ends;
    burst.reserve(kAcceptsPerWakeUp);
    ends.reserve(kAcceptsPerWakeUp);
    for (int i = 0; i < kAcceptsPerWakeUp; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        Core::FileDescriptor fd(::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == ECONNABORTED || errno == EPROTO || errno == EINTR || errno == EPERM)
                continue;
            pauseWhenOutOfDescriptors(errno);
            break;
        }
        // Not from this machine: closed as the burst ends.
        if (const std::optional<Peer::TcpConnectionEnds> connection = endsOf(fd.get(), peer, length, listener)) {
            burst.push_back(std::move(fd));
            ends.push_back(*connection);
        }
    }
    if (!burst.empty())
        handOver(burst, Peer::peerSocketOwners(ends));
} // every connection accepted here is closed here: the programs hold their own copies

std::optional<Peer::TcpConnectionEnds> Dispatcher::Impl::endsOf(int fd, const sockaddr_storage& peer,
                                                                socklen_t peerLength,
                                                                const TcpListener& listener) {
    if (!Peer::isLoopback(peer, peerLength))
        return std::nullopt;
    Peer::NetworkEndpoint localEnd;
    if (listener.localEnd()) {
        localEnd = *listener.localEnd();
    } else {
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
            return std::nullopt;
        localEnd = Peer::toNetworkEndpoint(local);
    }
    return Peer::TcpConnectionEnds(localEnd, Peer::toNetworkEndpoint(peer));
}

void Dispatcher::Impl::handOver(const std::vector<Core::FileDescriptor>& burst,
                                const std::vector<std::optional<std::uint32_t>>& owners) {
    // Each registration's share of the burst, in the order accepted.
    std::vector<std::pair<int, std::vector<int>>> messages;
    std::shared_lock lock(tableMutex);
    for (std::size_t i = 0; i < burst.size(); ++i) {
        // No owner, or the overflow uid, which stands for every user the kernel cannot name
        // here: it tells no one apart.
        if (!owners[i] || *owners[i] == Peer::overflowUserId())
            continue;
        const std::optional<int> registration = table.current(*owners[i]);
        if (!registration)
            continue;
        auto message = std::find_if(messages.begin(), messages.end(),
                                    [&](const auto& m) { return m.first == *registration; });
        if (message == messages.end())
            message = messages.insert(messages.end(), {*registration, {}});
        message->second.push_back(burst[i].get());
    }
    // Not sent (the program's queue is full, or it has just gone): closed like any other.
    for (const auto& [registration, fds] : messages)
        Http::sendDescriptors(registration, fds);
}

void Dispatcher::Impl::acceptRegistrations() {
    for (int i = 0; i < kAcceptsPerWakeUp; ++i) {
        Core::FileDescriptor fd(
            ::accept4(registrationListener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == ECONNABORTED || errno == EINTR)
                continue;
            pauseWhenOutOfDescriptors(errno);
            return;
        }
        // The user id the kernel took at connect, never anything the program says.
        const std::optional<std::uint32_t> uid = Http::unixPeerUserId(fd.get());
        if (!uid || *uid == Peer::overflowUserId())
            continue;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kRegistrationSendBuffer,
                     sizeof kRegistrationSendBuffer);
        auto registration = std::make_shared<Registration>(*this, std::move(fd), *uid);
        bool added = false;
        {
            std::unique_lock lock(tableMutex);
            added = table.add(*uid, registration->fd());
        }
        if (!added) {
            log("uid " + std::to_string(*uid) + " refused: too many registrations");
            continue;
        }
        try {
            loop.watch(registration->fd(), EPOLLIN | EPOLLRDHUP, *registration);
        } catch (const std::exception&) {
            std::unique_lock lock(tableMutex);
            table.remove(registration->fd());
            continue;
        }
        registrations[registration->fd()] = registration;
        log("uid " + std::to_string(*uid) + " registered");
    }
}

void Dispatcher::Impl::registrationReady(Registration& registration, std::uint32_t) {
    // A registration says nothing: anything readable is its end, or bytes no program sends,
    // which would otherwise keep this thread reading while others wait to register.
    char byte = 0;
    const ssize_t got = ::recv(registration.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    drop(registration.fd(), got > 0 ? "sent data" : "gone");
}

void Dispatcher::Impl::drop(int registrationFd, const char* why) {
    const auto found = registrations.find(registrationFd);
    if (found == registrations.end())
        return;
    const std::uint32_t uid = found->second->uid();
    {
        std::unique_lock lock(tableMutex);
        table.remove(registrationFd);
    }
    loop.forget(registrationFd);
    registrations.erase(found); // closes it, once no lookup can send to it any more
    log("uid " + std::to_string(uid) + " unregistered (" + why + ")");
}

Dispatcher::Dispatcher(std::vector<int> tcpListeners, int registrationListener)
    : impl_(std::make_unique<Impl>(std::move(tcpListeners), registrationListener)) {}

Dispatcher::~Dispatcher() {
    if (impl_->acceptThread.joinable()) {
        impl_->acceptLoop.stop();
        impl_->acceptThread.join();
    }
}

void Dispatcher::run() {
    // Both threads watch the listeners; a connection wakes one of them.
    for (const auto& listener : impl_->tcpListeners) {
        impl_->loop.watch(listener->fd(), EPOLLIN | EPOLLEXCLUSIVE, *listener);
        impl_->acceptLoop.watch(listener->fd(), EPOLLIN | EPOLLEXCLUSIVE, *listener);
    }
    impl_->loop.watch(impl_->registrationListener.fd(), EPOLLIN, impl_->registrationListener);
    impl_->acceptThread = std::thread([impl = impl_.get()] {
        ::pthread_setname_np(::pthread_self(), "dispatch-accept");
        for (;;) {
            try {
                impl->acceptLoop.run();
                return;
            } catch (const std::exception& e) {
                log(std::string("error: ") + e.what());
            }
        }
    });
    for (;;) {
        try {
            impl_->loop.run();
            return;
        } catch (const std::exception& e) {
            // Out of memory for one connection or registration: the others are still served.
            log(std::string("error: ") + e.what());
        }
    }
}

} // namespace Dispatch
