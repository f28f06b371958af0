#include "http/DispatcherRegistration.h"

#include "core/Exceptions.h"
#include "http/DescriptorPassing.h"
#include "http/EpollLoop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace Http {

namespace {
// A restarted dispatcher is found again within this, well inside the two seconds a browser
// page's script may wait.
constexpr auto kRetryDelay = std::chrono::milliseconds(250);

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

struct DispatcherRegistration::Impl final : EpollLoop::Watcher, EpollLoop::Timer {
    Impl(std::string path, std::uint32_t trusted, Registered registeredCallback, Gone goneCallback)
        : socketPath(std::move(path)), trustedUserId(trusted),
          registeredHandler(std::move(registeredCallback)), goneHandler(std::move(goneCallback)) {}

    void ready(std::uint32_t events) override;
    void expired() override { connect(); }
    void connect();
    void disconnect();

    const std::string socketPath;
    const std::uint32_t trustedUserId;
    const Registered registeredHandler;
    const Gone goneHandler;
    // Since when the socket has been missing, on the registration's thread.
    std::optional<EpollLoop::Clock::time_point> missingSince;
    std::unique_ptr<EpollLoop> loop;
    Core::FileDescriptor connection;
    // Set on the registration's thread, read by isRegistered() on any thread.
    std::atomic<bool> registered{false};
    std::thread thread;
    mutable std::mutex switchMutex; // start() and stop() may come from different threads
};

void DispatcherRegistration::Impl::connect() {
    loop->cancelTimer(*this);
    Core::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    bool connected = fd && socketPath.size() < sizeof address.sun_path &&
                     untrustedReason(socketPath, trustedUserId).empty() && socketExists(socketPath);
    if (connected) {
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // The listening socket was made by whoever must have made it (its credentials are the ones
    // a connection to it reports).
    if (connected) {
        const std::optional<std::uint32_t> peer = unixPeerUserId(fd.get());
        connected = peer && *peer == trustedUserId;
    }
    // The second descriptor receives; this one is watched for nothing but a hang-up or an error
    // (reported whatever is asked), so the connections arriving never wake this thread.
    Core::FileDescriptor second;
    if (connected)
        second = Core::FileDescriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (second) {
        try {
            loop->watch(fd.get(), 0, *this);
            connection = std::move(fd);
            registered = true;
            registeredHandler(std::move(second));
            return;
        } catch (const std::exception&) {
            if (connection) {
                loop->forget(connection.get());
                ::shutdown(connection.get(), SHUT_RDWR);
                connection.reset();
                registered = false;
            }
        }
    }
    // Missing for a while: the dispatcher was taken away, not restarted; no more tries.
    const auto now = EpollLoop::Clock::now();
    if (socketExists(socketPath)) {
        missingSince.reset();
    } else if (!missingSince) {
        missingSince = now;
    } else if (goneHandler && now - *missingSince >= kGoneAfter) {
        goneHandler();
        return;
    }
    loop->setTimer(*this, now + kRetryDelay);
}

void DispatcherRegistration::Impl::disconnect() {
    registered = false;
    // Forgotten by hand: the second descriptor keeps the socket open after this one is closed.
    loop->forget(connection.get());
    connection.reset();
    loop->setTimer(*this, EpollLoop::Clock::now() + kRetryDelay);
}

void DispatcherRegistration::Impl::ready(std::uint32_t events) {
    // The dispatcher has gone, or the receiving side failed and shut the socket down.
    if (events & (EPOLLHUP | EPOLLERR))
        disconnect();
}

DispatcherRegistration::DispatcherRegistration(std::string socketPath, std::uint32_t trustedUserId,
                                               Registered registered, Gone gone)
    : impl_(std::make_unique<Impl>(std::move(socketPath), trustedUserId, std::move(registered), std::move(gone))) {}

DispatcherRegistration::~DispatcherRegistration() {
    stop();
}

void DispatcherRegistration::start() {
    std::lock_guard lock(impl_->switchMutex);
    if (impl_->thread.joinable())
        return;
    impl_->loop = std::make_unique<EpollLoop>();
    impl_->missingSince.reset();
    impl_->loop->post([impl = impl_.get()] { impl->connect(); });
    try {
        impl_->thread = std::thread([impl = impl_.get()] {
            ::pthread_setname_np(::pthread_self(), "dispatch-client");
            for (;;) {
                try {
                    impl->loop->run();
                    return;
                } catch (const std::exception&) {
                    // A connection that could not be handed on is dropped; the rest go on.
                }
            }
        });
    } catch (const std::system_error& error) {
        impl_->loop.reset();
        throw Core::SystemError::fromErrno(error.code().value());
    }
}

void DispatcherRegistration::stop() {
    std::lock_guard lock(impl_->switchMutex);
    if (!impl_->thread.joinable())
        return;
    impl_->loop->stop();
    impl_->thread.join();
    impl_->registered = false;
    // Shut down rather than only closed: the second descriptor, held elsewhere, would keep the
    // registration alive.
    if (impl_->connection)
        ::shutdown(impl_->connection.get(), SHUT_RDWR);
    impl_->connection.reset();
    impl_->loop->cancelTimer(*impl_);
    impl_->loop.reset();
}

bool DispatcherRegistration::isRegistered() const {
    return impl_->registered;
}

bool DispatcherRegistration::isStarted() const {
    std::lock_guard lock(impl_->switchMutex);
    return impl_->thread.joinable();
}

std::string DispatcherRegistration::untrustedReason(const std::string& socketPath,
                                                    std::uint32_t trustedUserId) {
    struct stat socketStatus {};
    if (::lstat(socketPath.c_str(), &socketStatus) != 0)
        return {};
    const std::string folder = folderOf(socketPath);
    struct stat folderStatus {};
    if (::stat(folder.c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode))
        return "Dispatcher socket folder " + folder + " cannot be read: " + std::strerror(errno);
    if (folderStatus.st_uid != trustedUserId)
        return "Dispatcher socket folder " + folder + " belongs to uid " +
               std::to_string(folderStatus.st_uid) + ", not to uid " + std::to_string(trustedUserId);
    if (folderStatus.st_mode & (S_IWGRP | S_IWOTH))
        return "Dispatcher socket folder " + folder + " may be written by others";
    if (!S_ISSOCK(socketStatus.st_mode))
        return "Dispatcher socket " + socketPath + " is not a socket";
    if (socketStatus.st_uid != trustedUserId)
        return "Dispatcher socket " + socketPath + " belongs to uid " + std::to_string(socketStatus.st_uid) +
               ", not to uid " + std::to_string(trustedUserId);
    return {};
}

bool DispatcherRegistration::socketExists(const std::string& socketPath) {
    struct stat status {};
    return ::lstat(socketPath.c_str(), &status) == 0;
}

} // namespace Http
