#pragma once
// A single-threaded event loop on epoll: descriptors with a callback each, deadlines, and work
// handed in from other threads. Each of the endpoint server's I/O threads runs one. It is epoll
// itself rather than Asio because a listening socket shared by several threads must wake only one
// of them per connection, and Asio's reactor cannot register a descriptor with EPOLLEXCLUSIVE.
// (Watching stays armed between waits here; the re-arming call per connection we once paid came
// from waiting with async_wait, not from Asio as such.)
//
// Forgetting a descriptor also drops its events still pending in the batch at hand, so no event
// of a forgotten descriptor reaches a callback: a watcher may go as soon as it has forgotten its
// descriptor, and a new descriptor with the same number never sees the old one's events.

#include "core/FileDescriptor.h"

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace Http {

class EpollLoop final {
public:
    using Clock = std::chrono::steady_clock;

    // Waits for a descriptor to become ready.
    class Watcher {
    public:
        // events: what epoll reported (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP...).
        virtual void ready(std::uint32_t events) = 0;

    protected:
        ~Watcher() = default;
    };

    // Waits for a moment. Set again, only the new moment counts. Cancel it before it goes.
    class Timer {
    public:
        virtual void expired() = 0;

    protected:
        Timer() = default;
        ~Timer() = default;
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;

    private:
        friend class EpollLoop;
        std::multimap<Clock::time_point, Timer*>::iterator position_;
        bool armed_ = false;
    };

    EpollLoop(); // raises SystemError
    ~EpollLoop();
    EpollLoop(const EpollLoop&) = delete;
    EpollLoop& operator=(const EpollLoop&) = delete;

    // On the loop's thread (or before it runs). watch/change raise SystemError.
    void watch(int fd, std::uint32_t events, Watcher& watcher);
    void change(int fd, std::uint32_t events, Watcher& watcher);
    // Forget a descriptor before closing it: its events pending in the batch at hand are dropped
    // with it (closing alone leaves them, and they would reach whatever gets its number next).
    void forget(int fd) noexcept;
    void setTimer(Timer& timer, Clock::time_point when);
    void cancelTimer(Timer& timer) noexcept;

    // From any thread: runs work on the loop's thread, in order. Work still queued when the loop
    // goes is dropped unrun.
    void post(std::function<void()> work);
    // From any thread: run() returns once the events at hand are dispatched.
    void stop();
    // Dispatches events, expired timers and posted work until stop(). An exception from a
    // callback (watcher, timer or posted work) leaves run() as it is; calling run() again goes on
    // where it left off: the rest of the batch at hand first, then the rest of the posted work.
    void run();

private:
    static constexpr int kEventsPerWait = 64; // more ready ones are reported by the next wait

    void control(int operation, int fd, std::uint32_t events, Watcher& watcher);
    int timeoutMilliseconds() const;
    void dispatchBatch();
    void expireTimers();
    void runPosted();
    void wake();

    Core::FileDescriptor epoll_;
    Core::FileDescriptor wakeEvent_;
    std::multimap<Clock::time_point, Timer*> timers_;
    std::vector<Watcher*> watchers_; // by descriptor number; null when not watched
    // The batch at hand: events_[next_] up to events_[count_] are still to be dispatched. A
    // forgotten descriptor's events among them get the number -1.
    std::array<epoll_event, kEventsPerWait> events_{};
    int next_ = 0;
    int count_ = 0;
    bool wokenInBatch_ = false; // the batch at hand holds the wake-up: posted work is due
    // Set from any thread by stop(), read by the loop's thread between callbacks.
    std::atomic<bool> stopping_{false};
    // Guards the hand-over of posted work from other threads.
    std::mutex postedMutex_;
    std::vector<std::function<void()>> posted_;
    bool wakePending_ = false; // under postedMutex_
};

} // namespace Http
