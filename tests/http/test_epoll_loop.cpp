// The I/O threads' event loop on its own: descriptors, deadlines, work from other threads.
#include "http/EpollLoop.h"

#include "core/Exceptions.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = Http::EpollLoop::Clock;

struct Pipe {
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
            read.reset(ends[0]);
            write.reset(ends[1]);
        }
    }
    Core::FileDescriptor read;
    Core::FileDescriptor write;
};

// Notes its name when its moment comes.
class NamedTimer final : public Http::EpollLoop::Timer {
public:
    NamedTimer(std::string name, std::vector<std::string>& fired) : name_(std::move(name)), fired_(fired) {}
    void expired() override { fired_.push_back(name_); }

private:
    std::string name_;
    std::vector<std::string>& fired_;
};

// Stops the loop at its moment.
class StopTimer final : public Http::EpollLoop::Timer {
public:
    explicit StopTimer(Http::EpollLoop& loop) : loop_(loop) {}
    void expired() override { loop_.stop(); }

private:
    Http::EpollLoop& loop_;
};

TEST(EpollLoop, TimersFireInTheOrderOfTheirMomentsAndOnlyTheLastSettingCounts) {
    Http::EpollLoop loop;
    std::vector<std::string> fired;
    NamedTimer late("late", fired), early("early", fired), moved("moved", fired),
        cancelled("cancelled", fired);
    StopTimer stop(loop);
    const auto now = Clock::now();
    loop.setTimer(late, now + 60ms);
    loop.setTimer(moved, now + 10ms);
    loop.setTimer(early, now + 20ms);
    loop.setTimer(moved, now + 40ms); // set again: the 10 ms no longer counts
    loop.setTimer(cancelled, now + 30ms);
    loop.cancelTimer(cancelled);
    loop.setTimer(stop, now + 80ms);

    loop.run();

    EXPECT_EQ(fired, (std::vector<std::string>{"early", "moved", "late"}));
    EXPECT_GE(Clock::now() - now, 80ms);
}

// Reads one byte per report and counts the reports; the level stays while bytes are left.
class ByteReader final : public Http::EpollLoop::Watcher {
public:
    ByteReader(Http::EpollLoop& loop, int fd, int stopAfter) : loop_(loop), fd_(fd), stopAfter_(stopAfter) {}
    void ready(std::uint32_t events) override {
        ASSERT_TRUE(events & EPOLLIN);
        char byte = 0;
        if (::read(fd_, &byte, 1) == 1)
            bytes += byte;
        if (++reports == stopAfter_)
            loop_.stop();
    }
    std::string bytes;
    int reports = 0;

private:
    Http::EpollLoop& loop_;
    int fd_;
    int stopAfter_;
};

TEST(EpollLoop, AReadyDescriptorIsReportedAgainUntilDrainedAndNotOnceForgotten) {
    Http::EpollLoop loop;
    Pipe pipe;
    ASSERT_TRUE(pipe.read && pipe.write);
    ASSERT_EQ(::write(pipe.write.get(), "abc", 3), 3);
    ByteReader reader(loop, pipe.read.get(), 3);
    loop.watch(pipe.read.get(), EPOLLIN, reader);
    loop.run();
    EXPECT_EQ(reader.bytes, "abc");

    // Forgotten: a further byte is not reported (the loop ends on its timer instead).
    Http::EpollLoop quiet;
    ByteReader unreported(quiet, pipe.read.get(), 1);
    quiet.watch(pipe.read.get(), EPOLLIN, unreported);
    quiet.forget(pipe.read.get());
    ASSERT_EQ(::write(pipe.write.get(), "d", 1), 1);
    StopTimer stop(quiet);
    quiet.setTimer(stop, Clock::now() + 50ms);
    quiet.run();
    EXPECT_EQ(unreported.reports, 0);
    EXPECT_THROW(quiet.change(pipe.read.get(), EPOLLIN, unreported), Core::SystemError);
}

TEST(EpollLoop, WorkFromOtherThreadsRunsOnTheLoopThreadInOrderAndStopEndsTheRun) {
    Http::EpollLoop loop;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread runner([&] { loop.run(); });
    for (int i = 0; i < 100; ++i)
        loop.post([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    loop.post([&] { loop.stop(); });
    const std::thread::id loopThread = runner.get_id();
    runner.join();

    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    for (const auto& id : threads)
        EXPECT_EQ(id, loopThread);

    // A stop from another thread ends a loop that waits for nothing at all.
    Http::EpollLoop idle;
    std::thread waiting([&] { idle.run(); });
    std::this_thread::sleep_for(20ms);
    idle.stop();
    waiting.join();
}

TEST(EpollLoop, WorkLeftWhenTheLoopGoesIsDroppedUnrunAndLetGo) {
    auto kept = std::make_shared<int>(0);
    bool ran = false;
    {
        Http::EpollLoop loop;
        loop.stop();
        loop.post([kept, &ran] { ran = true; });
        loop.run(); // stopped already: returns at once
        EXPECT_EQ(kept.use_count(), 2);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(kept.use_count(), 1);
}

// Two connections ready in the same round, each closing the other when called first: the one
// closed goes at once, and its event still in the round never reaches it (ASan tells otherwise).
class ClosingPeer final : public Http::EpollLoop::Watcher {
public:
    using Held = std::vector<std::shared_ptr<ClosingPeer>>;
    ClosingPeer(Http::EpollLoop& loop, Pipe& pipe, Held& held, int& closings)
        : loop_(loop), pipe_(pipe), held_(held), closings_(closings) {}
    void ready(std::uint32_t) override {
        ++calls;
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(pipe_.read.get(), &byte, 1); // drained: one report
        if (!other)
            return;
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->get() != other)
                continue;
            loop_.forget(other->pipe_.read.get());
            other->pipe_.read.reset();
            held_.erase(it); // nothing holds it any more: it is gone
            break;
        }
        other = nullptr;
        ++closings_;
        loop_.post([this] { loop_.stop(); });
    }
    ClosingPeer* other = nullptr;
    int calls = 0;

private:
    Http::EpollLoop& loop_;
    Pipe& pipe_;
    Held& held_;
    int& closings_;
};

TEST(EpollLoop, AForgottenWatcherMayGoAtOnceThoughItsEventIsInTheRoundAtHand) {
    Http::EpollLoop loop;
    Pipe first, second;
    ASSERT_EQ(::write(first.write.get(), "x", 1), 1);
    ASSERT_EQ(::write(second.write.get(), "y", 1), 1);
    int closings = 0;
    ClosingPeer::Held held;
    held.push_back(std::make_shared<ClosingPeer>(loop, first, held, closings));
    held.push_back(std::make_shared<ClosingPeer>(loop, second, held, closings));
    held[0]->other = held[1].get();
    held[1]->other = held[0].get();
    std::weak_ptr<ClosingPeer> a = held[0], b = held[1];
    loop.watch(first.read.get(), EPOLLIN, *held[0]);
    loop.watch(second.read.get(), EPOLLIN, *held[1]);

    loop.run();

    EXPECT_EQ(closings, 1);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(a.expired() + b.expired(), 1);
    EXPECT_EQ(held[0]->calls, 1);
}

// Counts its reports.
class CountingWatcher final : public Http::EpollLoop::Watcher {
public:
    void ready(std::uint32_t) override { ++reports; }
    int reports = 0;
};

// The first of two ready pipes to be reported closes the other's read end and puts a fresh
// descriptor with the same number in its place, watched by `fresh`, which has nothing to read.
class NumberTaker final : public Http::EpollLoop::Watcher {
public:
    NumberTaker(Http::EpollLoop& loop, bool& done, CountingWatcher& fresh, Core::FileDescriptor& freshFd)
        : loop_(loop), done_(done), fresh_(fresh), freshFd_(freshFd) {}
    void ready(std::uint32_t) override {
        ++reports;
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(own->get(), &byte, 1); // drained: one report
        if (done_)
            return;
        done_ = true;
        const int number = victim->get();
        loop_.forget(number);
        victim->reset();
        Core::FileDescriptor made(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        ASSERT_TRUE(made);
        if (made.get() != number) {
            ASSERT_EQ(::dup3(made.get(), number, O_CLOEXEC), number);
            made.reset(number);
        }
        freshFd_ = std::move(made);
        loop_.watch(number, EPOLLIN, fresh_);
    }
    Core::FileDescriptor* own = nullptr;
    Core::FileDescriptor* victim = nullptr;
    int reports = 0;

private:
    Http::EpollLoop& loop_;
    bool& done_;
    CountingWatcher& fresh_;
    Core::FileDescriptor& freshFd_;
};

TEST(EpollLoop, AnEventOfADescriptorForgottenInTheSameRoundReachesNobody) {
    Http::EpollLoop loop;
    Pipe first, second;
    ASSERT_EQ(::write(first.write.get(), "x", 1), 1);
    ASSERT_EQ(::write(second.write.get(), "y", 1), 1);
    bool done = false;
    CountingWatcher fresh;
    Core::FileDescriptor freshFd;
    NumberTaker a(loop, done, fresh, freshFd), b(loop, done, fresh, freshFd);
    a.own = b.victim = &first.read;
    b.own = a.victim = &second.read;
    loop.watch(first.read.get(), EPOLLIN, a);
    loop.watch(second.read.get(), EPOLLIN, b);
    StopTimer stop(loop);
    loop.setTimer(stop, Clock::now() + 50ms);

    loop.run();

    ASSERT_TRUE(done);
    EXPECT_EQ(a.reports + b.reports, 1); // the other one was forgotten before its turn came
    EXPECT_EQ(fresh.reports, 0);         // and its event did not pass to the new descriptor
    loop.forget(freshFd.get());
}

// Throws at every report; reported once only (one-shot), so a report dropped is never made again.
class ThrowingWatcher final : public Http::EpollLoop::Watcher {
public:
    void ready(std::uint32_t) override {
        ++reports;
        throw std::runtime_error("watcher");
    }
    int reports = 0;
};

class ThrowingTimer final : public Http::EpollLoop::Timer {
public:
    void expired() override { throw std::runtime_error("timer"); }
};

TEST(EpollLoop, RunGoesOnWhereItLeftOffAfterACallbackThrows) {
    Http::EpollLoop loop;
    Pipe first, second;
    ASSERT_EQ(::write(first.write.get(), "x", 1), 1);
    ASSERT_EQ(::write(second.write.get(), "y", 1), 1);
    ThrowingWatcher a, b;
    loop.watch(first.read.get(), EPOLLIN | EPOLLONESHOT, a);
    loop.watch(second.read.get(), EPOLLIN | EPOLLONESHOT, b);
    std::vector<std::string> fired;
    ThrowingTimer throwing;
    NamedTimer later("later", fired);
    StopTimer stop(loop);
    const auto now = Clock::now();
    loop.setTimer(throwing, now + 10ms);
    loop.setTimer(later, now + 20ms);
    loop.setTimer(stop, now + 200ms);
    std::vector<int> done;
    loop.post([&] { done.push_back(1); });
    loop.post([] { throw std::logic_error("work"); });
    loop.post([&] { done.push_back(3); });

    // Each exception leaves run() as it is, and the next run() takes up what was left.
    std::vector<std::string> what;
    for (int i = 0; i < 10; ++i) {
        try {
            loop.run();
            break;
        } catch (const std::exception& e) {
            what.push_back(e.what());
        }
    }

    EXPECT_EQ(a.reports, 1); // both one-shot reports of one round: none dropped
    EXPECT_EQ(b.reports, 1);
    EXPECT_EQ(fired, std::vector<std::string>{"later"});
    EXPECT_EQ(done, (std::vector<int>{1, 3}));
    std::sort(what.begin(), what.end());
    EXPECT_EQ(what, (std::vector<std::string>{"timer", "watcher", "watcher", "work"}));
}

// Sets itself again from its own callback until it has fired three times.
class RepeatingTimer final : public Http::EpollLoop::Timer {
public:
    explicit RepeatingTimer(Http::EpollLoop& loop) : loop_(loop) {}
    void expired() override {
        if (++fired < 3)
            loop_.setTimer(*this, Clock::now() + 5ms);
        else
            loop_.stop();
    }
    int fired = 0;

private:
    Http::EpollLoop& loop_;
};

TEST(EpollLoop, ATimerSetAgainFromItsOwnCallbackFiresAgain) {
    Http::EpollLoop loop;
    RepeatingTimer timer(loop);
    StopTimer stop(loop); // ends the test should the timer stop firing
    loop.setTimer(timer, Clock::now() + 5ms);
    loop.setTimer(stop, Clock::now() + 5s);

    loop.run();

    EXPECT_EQ(timer.fired, 3);
}

} // namespace
