// The I/O threads' event loop on its own: descriptors, deadlines, work from other threads.
#include "net/EpollLoop.h"

#include "core/Exceptions.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = EpollLoop::Clock;

struct Pipe {
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
            read.reset(ends[0]);
            write.reset(ends[1]);
        }
    }
    FileDescriptor read;
    FileDescriptor write;
};

// Notes its name when its moment comes.
class NamedTimer final : public EpollLoop::Timer {
public:
    NamedTimer(std::string name, std::vector<std::string>& fired) : name_(std::move(name)), fired_(fired) {}
    void expired() override { fired_.push_back(name_); }

private:
    std::string name_;
    std::vector<std::string>& fired_;
};

// Stops the loop at its moment.
class StopTimer final : public EpollLoop::Timer {
public:
    explicit StopTimer(EpollLoop& loop) : loop_(loop) {}
    void expired() override { loop_.stop(); }

private:
    EpollLoop& loop_;
};

TEST(EpollLoop, TimersFireInTheOrderOfTheirMomentsAndOnlyTheLastSettingCounts) {
    EpollLoop loop;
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
class ByteReader final : public EpollLoop::Watcher {
public:
    ByteReader(EpollLoop& loop, int fd, int stopAfter) : loop_(loop), fd_(fd), stopAfter_(stopAfter) {}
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
    EpollLoop& loop_;
    int fd_;
    int stopAfter_;
};

TEST(EpollLoop, AReadyDescriptorIsReportedAgainUntilDrainedAndNotOnceForgotten) {
    EpollLoop loop;
    Pipe pipe;
    ASSERT_TRUE(pipe.read && pipe.write);
    ASSERT_EQ(::write(pipe.write.get(), "abc", 3), 3);
    ByteReader reader(loop, pipe.read.get(), 3);
    loop.watch(pipe.read.get(), EPOLLIN, reader);
    loop.run();
    EXPECT_EQ(reader.bytes, "abc");

    // Forgotten: a further byte is not reported (the loop ends on its timer instead).
    EpollLoop quiet;
    ByteReader unreported(quiet, pipe.read.get(), 1);
    quiet.watch(pipe.read.get(), EPOLLIN, unreported);
    quiet.forget(pipe.read.get());
    ASSERT_EQ(::write(pipe.write.get(), "d", 1), 1);
    StopTimer stop(quiet);
    quiet.setTimer(stop, Clock::now() + 50ms);
    quiet.run();
    EXPECT_EQ(unreported.reports, 0);
    EXPECT_THROW(quiet.change(pipe.read.get(), EPOLLIN, unreported), SystemError);
}

TEST(EpollLoop, WorkFromOtherThreadsRunsOnTheLoopThreadInOrderAndStopEndsTheRun) {
    EpollLoop loop;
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
    EpollLoop idle;
    std::thread waiting([&] { idle.run(); });
    std::this_thread::sleep_for(20ms);
    idle.stop();
    waiting.join();
}

TEST(EpollLoop, WorkLeftWhenTheLoopGoesIsDroppedUnrunAndLetGo) {
    auto kept = std::make_shared<int>(0);
    bool ran = false;
    {
        EpollLoop loop;
        loop.stop();
        loop.post([kept, &ran] { ran = true; });
        loop.run(); // stopped already: returns at once
        EXPECT_EQ(kept.use_count(), 2);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(kept.use_count(), 1);
}

// Two connections ready in the same round, each closing the other when called first: the one
// closed must stay a valid object until the round is over (ASan tells otherwise).
class ClosingPeer final : public EpollLoop::Watcher {
public:
    using Held = std::vector<std::shared_ptr<ClosingPeer>>;
    ClosingPeer(EpollLoop& loop, Pipe& pipe, Held& held, int& closings)
        : loop_(loop), pipe_(pipe), held_(held), closings_(closings) {}
    void ready(std::uint32_t) override {
        ++calls;
        if (closed_ || !other)
            return;
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->get() != other)
                continue;
            std::shared_ptr<ClosingPeer> closing = std::move(*it);
            held_.erase(it); // nothing but the loop holds it from here on
            closing->closed_ = true;
            closing->pipe_.read.reset();
            closing->other = nullptr;
            loop_.retire(std::move(closing));
            break;
        }
        other = nullptr;
        ++closings_;
        loop_.post([this] { loop_.stop(); });
    }
    ClosingPeer* other = nullptr;
    int calls = 0;

private:
    EpollLoop& loop_;
    Pipe& pipe_;
    Held& held_;
    int& closings_;
    bool closed_ = false;
};

TEST(EpollLoop, ARetiredWatcherOutlivesTheEventsAtHand) {
    EpollLoop loop;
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
    EXPECT_EQ(a.expired() + b.expired(), 1); // the closed one went once the round was over
}

} // namespace
