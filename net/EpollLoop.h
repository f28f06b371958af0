#pragma once
// A single-threaded event loop on epoll: descriptors with a callback each, deadlines, and work
// handed in from other threads. Each of the endpoint server's I/O threads runs one. It is epoll
// itself rather than a wrapper because a listening socket shared by several threads must wake
// only one of them per connection (EPOLLEXCLUSIVE) and must stay armed between waits (level
// triggered), so that a connection costs no wasted accept and no re-arming call.

#include "core/FileDescriptor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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
    void forget(int fd) noexcept; // a closed descriptor is forgotten by itself
    void setTimer(Timer& timer, Clock::time_point when);
    void cancelTimer(Timer& timer) noexcept;
    // Keeps an object alive until the events at hand have been dispatched: one whose descriptor
    // was closed may still be named by one of them.
    void retire(std::shared_ptr<void> object);

    // From any thread: runs work on the loop's thread, in order. Work still queued when the loop
    // goes is dropped unrun.
    void post(std::function<void()> work);
    // From any thread: run() returns once the events at hand are dispatched.
    void stop();
    // Dispatches events, expired timers and posted work until stop(). An exception from a
    // callback leaves the loop; calling run() again goes on where it left off.
    void run();

private:
    void control(int operation, int fd, std::uint32_t events, Watcher& watcher);
    int timeoutMilliseconds() const;
    void expireTimers();
    void runPosted();
    void wake();

    FileDescriptor epoll_;
    FileDescriptor wakeEvent_;
    std::multimap<Clock::time_point, Timer*> timers_;
    std::vector<std::shared_ptr<void>> retired_;
    std::atomic<bool> stopping_{false};
    std::mutex postedMutex_;
    std::vector<std::function<void()>> posted_;
    bool wakePending_ = false; // under postedMutex_
};
