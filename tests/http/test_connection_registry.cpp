// The registry of waiting connections on its own: the cap, and which connection makes room.
#include "http/ConnectionRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A connection that notes when it is closed to make room; `gone` plays one already on its way out.
class Connection final : public Http::ConnectionRegistry::Entry,
                         public std::enable_shared_from_this<Connection> {
public:
    Connection(std::string name, std::vector<std::string>& closed)
        : name_(std::move(name)), closed_(closed) {}
    bool gone = false;

private:
    std::shared_ptr<Entry> keepForEviction() override { return gone ? nullptr : shared_from_this(); }
    void closeEvicted() override { closed_.push_back(name_); }

    std::string name_;
    std::vector<std::string>& closed_;
};

struct Fixture {
    std::vector<std::string> closed;
    std::vector<std::shared_ptr<Connection>> all;
    Connection& make(const std::string& name) {
        all.push_back(std::make_shared<Connection>(name, closed));
        return *all.back();
    }
};

TEST(ConnectionRegistry, AtTheCapTheLongestWaitingMakesRoom) {
    Fixture f;
    Http::ConnectionRegistry registry(3);
    Connection& a = f.make("a");
    Connection& b = f.make("b");
    Connection& c = f.make("c");
    ASSERT_TRUE(registry.admit(a));
    ASSERT_TRUE(registry.admit(b));
    ASSERT_TRUE(registry.admit(c));
    EXPECT_TRUE(f.closed.empty());
    registry.touch(a); // a sent data: b has now waited longest

    ASSERT_TRUE(registry.admit(f.make("d")));
    ASSERT_TRUE(registry.admit(f.make("e")));
    EXPECT_EQ(f.closed, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(registry.openCount(), 3u);
}

TEST(ConnectionRegistry, AnsweredConnectionsAreNeverClosedToMakeRoom) {
    Fixture f;
    Http::ConnectionRegistry registry(2);
    Connection& a = f.make("a");
    Connection& b = f.make("b");
    ASSERT_TRUE(registry.admit(a));
    ASSERT_TRUE(registry.admit(b));
    registry.stopWaiting(a);
    registry.stopWaiting(b);
    EXPECT_FALSE(registry.admit(f.make("c"))); // both are being answered
    EXPECT_FALSE(registry.closeOldestWaiting());
    EXPECT_TRUE(f.closed.empty());
    registry.remove(a);
    EXPECT_TRUE(registry.admit(f.make("d")));
    EXPECT_EQ(registry.openCount(), 2u);
}

TEST(ConnectionRegistry, OneAlreadyGoingIsSkippedAndTheNextMakesRoom) {
    Fixture f;
    Http::ConnectionRegistry registry(2);
    Connection& a = f.make("a");
    Connection& b = f.make("b");
    ASSERT_TRUE(registry.admit(a));
    ASSERT_TRUE(registry.admit(b));
    a.gone = true;
    ASSERT_TRUE(registry.admit(f.make("c")));
    EXPECT_EQ(f.closed, (std::vector<std::string>{"b"}));
    // a left the count when it was passed over; its own removal later changes nothing.
    registry.remove(a);
    EXPECT_EQ(registry.openCount(), 1u);
    EXPECT_EQ(registry.waitingCount(), 1u);
}

TEST(ConnectionRegistry, RemovingTwiceOrUnadmittedChangesNothing) {
    Fixture f;
    Http::ConnectionRegistry registry(2);
    Connection& a = f.make("a");
    registry.remove(a);
    ASSERT_TRUE(registry.admit(a));
    registry.remove(a);
    registry.remove(a);
    EXPECT_EQ(registry.openCount(), 0u);
    EXPECT_EQ(registry.waitingCount(), 0u);
    EXPECT_FALSE(registry.closeOldestWaiting());
}

} // namespace
