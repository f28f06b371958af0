/*
 * One epoll instance holds the watched descriptors, each event carrying its Watcher pointer, plus
 * an eventfd whose event carries null and signals posted work or stop(). run() waits with a
 * timeout taken from the earliest timer, then dispatches ready watchers, due timers and posted
 * work in that order. Timers sit in a multimap ordered by moment, each remembering its own entry
 * so it can be cancelled directly.
 */
#include "net/EpollLoop.h"

#include "core/Exceptions.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <array>
#include <cerrno>

namespace {

// Events taken per wait; more ready ones are reported by the next wait.
constexpr int kEventsPerWait = 64;

} // namespace

EpollLoop::EpollLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeEvent_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!epoll_ || !wakeEvent_)
        throw SystemError::FromErrno(errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr; // the wake-up event names no watcher
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeEvent_.get(), &event) != 0)
        throw SystemError::FromErrno(errno);
}

EpollLoop::~EpollLoop() {
    // What these keep alive may still cancel its timer here, so they go while the loop is whole.
    retired_.clear();
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(postedMutex_);
        dropped.swap(posted_);
    }
}

void EpollLoop::watch(int fd, std::uint32_t events, Watcher& watcher) {
    control(EPOLL_CTL_ADD, fd, events, watcher);
}

void EpollLoop::change(int fd, std::uint32_t events, Watcher& watcher) {
    control(EPOLL_CTL_MOD, fd, events, watcher);
}

void EpollLoop::control(int operation, int fd, std::uint32_t events, Watcher& watcher) {
    epoll_event event{};
    event.events = events;
    // epoll hands this pointer back with each event, so the watcher must stay alive until its
    // descriptor is forgotten or closed.
    event.data.ptr = &watcher;
    if (::epoll_ctl(epoll_.get(), operation, fd, &event) != 0)
        throw SystemError::FromErrno(errno);
}

void EpollLoop::forget(int fd) noexcept {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EpollLoop::setTimer(Timer& timer, Clock::time_point when) {
    // Cancelling first keeps at most one entry per timer, so setting it again replaces the earlier
    // moment.
    cancelTimer(timer);
    timer.position_ = timers_.emplace(when, &timer);
    timer.armed_ = true;
}

void EpollLoop::cancelTimer(Timer& timer) noexcept {
    if (!timer.armed_)
        return;
    timers_.erase(timer.position_);
    timer.armed_ = false;
}

void EpollLoop::retire(std::shared_ptr<void> object) {
    retired_.push_back(std::move(object));
}

void EpollLoop::post(std::function<void()> work) {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(work));
    // Only the first post since the loop last drained the queue writes to the eventfd; three posts
    // before the loop wakes cost one write.
    if (!wakePending_) {
        wakePending_ = true;
        wake();
    }
}

void EpollLoop::stop() {
    stopping_ = true;
    wake();
}

void EpollLoop::wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the loop, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(wakeEvent_.get(), &one, sizeof one);
}

int EpollLoop::timeoutMilliseconds() const {
    if (timers_.empty())
        return -1;
    const auto left = timers_.begin()->first - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounded up, so that a timer is never found not yet due and waited for again at once.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Capped at one minute, which keeps the value within int; the loop then simply waits again.
    // For example 1.2 ms left gives 2.
    return milliseconds > 60'000 ? 60'000 : static_cast<int>(milliseconds);
}

void EpollLoop::expireTimers() {
    const Clock::time_point now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        Timer* timer = timers_.begin()->second;
        // The entry is removed and armed_ cleared before the callback, so expired() may set the
        // same timer again; one set for a moment at or before now fires in this same pass.
        timers_.erase(timers_.begin());
        timer->armed_ = false;
        timer->expired();
    }
}

void EpollLoop::runPosted() {
    std::uint64_t count = 0;
    // Reading resets the eventfd counter to zero, so the wake event stops being reported until the
    // next write.
    [[maybe_unused]] const ssize_t read = ::read(wakeEvent_.get(), &count, sizeof count);
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(postedMutex_);
        // Work is taken out under the lock and run without it, so a job may post more; clearing
        // wakePending_ makes such a post write to the eventfd, which the next wait reports.
        work.swap(posted_);
        wakePending_ = false;
    }
    for (std::size_t i = 0; i < work.size(); ++i) {
        auto job = std::move(work[i]);
        if (job)
            job();
        // After stop() the jobs left in this batch are destroyed unrun when the function returns.
        if (stopping_) {
            return;
        }
    }
}

void EpollLoop::run() {
    std::array<epoll_event, kEventsPerWait> events{};
    while (!stopping_) {
        // Objects retired while dispatching the previous batch are released only now, after every
        // event of that batch was handled.
        retired_.clear();
        const int count = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, timeoutMilliseconds());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError::FromErrno(errno);
        }
        bool posted = false;
        for (int i = 0; i < count && !stopping_; ++i) {
            if (events[i].data.ptr == nullptr)
                posted = true;
            else
                static_cast<Watcher*>(events[i].data.ptr)->ready(events[i].events);
        }
        if (stopping_)
            break;
        if (!timers_.empty())
            expireTimers();
        if (posted)
            runPosted();
    }
    retired_.clear();
}
