/*
 * Implements the loop with one epoll descriptor that also watches a non-blocking eventfd, which
 * post() and stop() write to and run() meets as an ordinary event in the batch. Each turn of run()
 * waits with a timeout taken from the earliest timer, hands the batch to watchers looked up by
 * descriptor number, then fires due timers, then runs posted work if that batch held the wake-up.
 * The batch position lives in members, so forget() can blank pending events, and a callback's
 * exception leaves run() able to resume.
 */
#include "http/EpollLoop.h"

#include "core/Exceptions.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <iterator>

namespace Http {

EpollLoop::EpollLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeEvent_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!epoll_ || !wakeEvent_)
        throw Core::SystemError::fromErrno(errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeEvent_.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeEvent_.get(), &event) != 0)
        throw Core::SystemError::fromErrno(errno);
}

EpollLoop::~EpollLoop() {
    // The queue is swapped out under the lock and destroyed after it is released, so the
    // destructors of the dropped work run outside postedMutex_.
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
    if (fd < 0)
        throw Core::SystemError::fromErrno(EBADF);
    // The table grows to the descriptor's number, with slots in between left null, so
    // dispatchBatch can index it for any watched descriptor.
    const auto slot = static_cast<std::size_t>(fd);
    if (slot >= watchers_.size())
        watchers_.resize(slot + 1, nullptr);
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), operation, fd, &event) != 0)
        throw Core::SystemError::fromErrno(errno);
    // Stored only once epoll_ctl succeeds, so a failed watch or change leaves the slot as it was.
    watchers_[slot] = &watcher;
}

void EpollLoop::forget(int fd) noexcept {
    if (fd < 0)
        return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    if (static_cast<std::size_t>(fd) < watchers_.size())
        watchers_[static_cast<std::size_t>(fd)] = nullptr;
    // Blanking to -1 instead of removing keeps next_ and count_ valid mid-batch; dispatchBatch
    // skips negative numbers.
    for (int i = next_; i < count_; ++i)
        if (events_[i].data.fd == fd)
            events_[i].data.fd = -1;
}

void EpollLoop::setTimer(Timer& timer, Clock::time_point when) {
    // Cancelling first keeps a timer in timers_ at most once.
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

void EpollLoop::post(std::function<void()> work) {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(work));
    // Only the first post after runPosted drained the queue writes the eventfd; later ones just
    // append, since runPosted takes the whole queue at once.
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
    // Example: 2.3 ms left waits 3 ms; 90 s left waits 60000 ms, finds nothing due, then waits
    // again for the remaining 30 s.
    const auto left = timers_.begin()->first - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounded up, so that a timer is never found not yet due and waited for again at once.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return milliseconds > 60'000 ? 60'000 : static_cast<int>(milliseconds);
}

void EpollLoop::expireTimers() {
    const Clock::time_point now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        Timer* timer = timers_.begin()->second;
        // Removed and marked unarmed before the call, so expired() may set the timer again.
        timers_.erase(timers_.begin());
        timer->armed_ = false;
        timer->expired();
    }
}

void EpollLoop::runPosted() {
    std::uint64_t count = 0;
    // Reading resets the eventfd counter so it stops reporting EPOLLIN until the next write; on a
    // counter already at zero it fails with EAGAIN and changes nothing.
    [[maybe_unused]] const ssize_t read = ::read(wakeEvent_.get(), &count, sizeof count);
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(postedMutex_);
        work.swap(posted_);
        // Cleared under the same lock as the swap, so a post() after it writes the eventfd again
        // and a later batch runs that work.
        wakePending_ = false;
    }
    for (std::size_t i = 0; i < work.size(); ++i) {
        auto job = std::move(work[i]);
        try {
            if (job)
                job();
        } catch (...) {
            // What was not run yet goes back to the front of the queue for the next run().
            std::lock_guard lock(postedMutex_);
            // The job that threw is not put back. Example: with five jobs and the third throwing,
            // the fourth and fifth go ahead of anything posted meanwhile.
            const auto rest = work.begin() + static_cast<std::ptrdiff_t>(i) + 1;
            posted_.insert(posted_.begin(), std::make_move_iterator(rest),
                           std::make_move_iterator(work.end()));
            if (!posted_.empty() && !wakePending_) {
                wakePending_ = true;
                wake();
            }
            throw;
        }
        // After stop(), the jobs left in the local vector are destroyed unrun when it goes.
        if (stopping_) {
            return;
        }
    }
}

void EpollLoop::dispatchBatch() {
    // Checked before each event, so a stop() from a callback leaves the rest of the batch for a
    // later run().
    while (next_ < count_ && !stopping_) {
        const epoll_event& event = events_[next_++];
        const int fd = event.data.fd;
        if (fd == wakeEvent_.get()) {
            wokenInBatch_ = true;
        } else if (fd >= 0) {
            // Advanced before the call: an exception from it leaves the rest for the next run().
            if (Watcher* watcher = watchers_[static_cast<std::size_t>(fd)])
                watcher->ready(event.events);
        }
    }
}

void EpollLoop::run() {
    while (!stopping_) {
        // A new wait comes only once the batch is used up, so a run() entered again after an
        // exception finishes the old batch first.
        if (next_ == count_) {
            const int count =
                ::epoll_wait(epoll_.get(), events_.data(), kEventsPerWait, timeoutMilliseconds());
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                throw Core::SystemError::fromErrno(errno);
            }
            next_ = 0;
            // A timeout gives 0 events: nothing is dispatched, but due timers still fire below.
            count_ = count;
        }
        dispatchBatch();
        if (stopping_)
            break;
        if (!timers_.empty())
            expireTimers();
        // Posted work runs after the batch's watchers and the due timers.
        if (wokenInBatch_) {
            wokenInBatch_ = false;
            runPosted();
        }
    }
}

} // namespace Http
