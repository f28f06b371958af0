// The endpoint's server, started in-process on an ephemeral port and spoken to with plain sockets.
#include "HttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// An owned socket descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The move assignment swaps instead of closing, so the old descriptor passes to the source and
    // is closed when that object is destroyed. Assigning a temporary Fd() therefore closes the
    // socket held here.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The address is in host order and defaults to 127.0.0.1. A failed connect returns an empty Fd,
// which callers check with get() < 0. The socket that failed is closed by fd's destructor. If
// socket() itself fails, connect on -1 fails too and gives the same empty result.
Fd Connect(std::uint16_t port, std::uint32_t address = INADDR_LOOPBACK) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return Fd();
    return fd;
}

void SendAll(const Fd& fd, std::string_view data) {
    while (!data.empty()) {
        // The loop handles partial sends. MSG_NOSIGNAL makes a write to a connection the peer has
        // closed return an error instead of raising SIGPIPE in the test process.
        const ssize_t n = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;  // the server may close on us mid-way; what it sent back is what counts
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct Reply {
    std::string data;
    bool closed = false;  // the server ended the connection before the deadline
};

// Everything the server sends until it closes the connection, waiting at most `limit`.
Reply ReadUntilClosed(const Fd& fd, std::chrono::milliseconds limit = 5s) {
    Reply reply;
    // The deadline is fixed once, so `limit` bounds the whole read and not each recv.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        // If time is up, or poll times out or fails, the reply returns with closed still false.
        // That is how a silent server is told apart from one that hung up. For example, with limit
        // 100ms and no data, poll waits about 100ms and returns 0.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return reply;
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        // A return of 0 is an orderly close. An error such as a reset is also taken as the server
        // ending the connection.
        if (n <= 0) {
            reply.closed = true;
            return reply;
        }
        reply.data.append(buffer, static_cast<std::size_t>(n));
    }
}

Reply Exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit = 5s) {
    Fd fd = Connect(port);
    // A failed connect yields an empty Reply with closed false, so any test expecting a close
    // fails.
    if (fd.get() < 0)
        return {};
    SendAll(fd, request);
    return ReadUntilClosed(fd, limit);
}

// Each thread of the process has an entry in /proc/self/task. The comparison adds 1 for every name
// except "." and "..". If the directory cannot be opened, the count is 0.
std::size_t ThreadCount() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// The limits are small so tests can exceed them cheaply: a 2000-byte header line passes 1024, a
// 4096-byte body passes 2048, and silent clients are dropped after 300ms.
HttpServerLimits SmallLimits() {
    HttpServerLimits limits;
    limits.MaxHeaderBytes = 1024;
    limits.MaxBodyBytes = 2048;
    limits.IdleTimeout = 300ms;
    limits.MaxConnections = 8;
    return limits;
}

// Answers with the method, the target and the decoded "q" parameter; counts its calls.
class ServerTest : public testing::Test {
protected:
    // The handler captures `this` and calls the virtual Handle, so a derived fixture's override
    // serves the requests. Requests only arrive after SetUp switches the server on, once
    // construction is complete.
    explicit ServerTest(HttpServerLimits limits = SmallLimits())
        : server_([this](const HttpRequestInfo& request) { return Handle(request); }, limits) {}

    void SetUp() override {
        // Port 0 lets the system pick a free port. Port() then reports the chosen one, which is
        // why it is checked to be non-zero.
        server_.SetPort(0);
        server_.SetActive(true);
        ASSERT_TRUE(server_.Active());
        ASSERT_NE(server_.Port(), 0);
    }
    // Before the members that derived handlers use go away.
    void TearDown() override { server_.SetActive(false); }

    virtual HttpResponseInfo Handle(const HttpRequestInfo& request) {
        ++calls_;
        // fail=1 throws the Exception whose message the error test expects to find in the answer.
        if (ParamValue(request.Params, "fail") == "1")
            throw Exception("Unable to write to /x/Vestrak.ini");
        return {"text/javascript", request.Method + " " + request.Target + " q=" + ParamValue(request.Params, "q"),
                "no-cache", LocalDateTime{2000, 1, 1, 0, 0, 0}};
    }

    std::string OkAnswer(const std::string& body, bool withBody = true) {
        return FormatAnswer({"text/javascript", body, "no-cache", LocalDateTime{2000, 1, 1, 0, 0, 0}}, withBody);
    }

    // The counter is atomic because the handler runs on the server's threads while the test thread
    // reads it.
    std::atomic<int> calls_{0};
    HttpServer server_;
};

TEST_F(ServerTest, GetPostAndHeadReachTheHandlerWhateverThePath) {
    struct Case {
        std::string request, expected;
    };
    // Methods match regardless of case, but the Target keeps the raw query. q is decoded, so
    // "1%2E2+3" becomes "1.2 3". The name Q still yields q's value, a POST body is not read as
    // parameters, and HEAD gets the answer without its body.
    const Case cases[] = {
        {"GET /?q=1%2E2+3 HTTP/1.1\r\nHost: x\r\n\r\n", OkAnswer("GET /?q=1%2E2+3 q=1.2 3")},
        {"get /favicon.ico HTTP/1.0\r\n\r\n", OkAnswer("get /favicon.ico q=")},
        {"POST /any/path?Q=p HTTP/1.1\r\nContent-Length: 11\r\n\r\nq=ignored!!", OkAnswer("POST /any/path?Q=p q=p")},
        {"PoSt /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", OkAnswer("PoSt /c q=")},
        {"HEAD /?q=h HTTP/1.1\r\n\r\n", OkAnswer("HEAD /?q=h q=h", false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Reply reply = Exchange(server_.Port(), c.request);
        // Every served request ends with the server closing the connection.
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data, c.expected);
    }
    EXPECT_EQ(calls_, 5);
}

TEST_F(ServerTest, HandlerErrorBecomesTheErrorAnswer) {
    // The exception's message becomes the error answer; for HEAD it is formatted without a body.
    EXPECT_EQ(Exchange(server_.Port(), "GET /?fail=1 HTTP/1.1\r\n\r\n").data,
              FormatErrorAnswer("Unable to write to /x/Vestrak.ini"));
    EXPECT_EQ(Exchange(server_.Port(), "HEAD /?fail=1 HTTP/1.1\r\n\r\n").data,
              FormatErrorAnswer("Unable to write to /x/Vestrak.ini", false));
}

TEST_F(ServerTest, UnservedRequestsAreClosedWithoutAnswer) {
    struct Case {
        const char* what;
        std::string request;
    };
    // None of these may reach the handler. "GETS" must not match GET by its prefix. The oversized
    // cases exceed the small limits. The unfinished ones stay silent until the 300ms idle
    // time-out, well within the 5s read.
    const Case cases[] = {
        {"unknown method", "PUT /?q=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"method that only starts like one", "GETS / HTTP/1.1\r\n\r\n"},
        {"request line without a blank", "GET\r\n\r\n"},
        {"no version", "GET /\r\n\r\n"},
        {"binary noise", "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n"s},
        {"oversized head", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n"},
        {"oversized body", "POST / HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b')},
        {"oversized chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
                                       std::string(4096, 'c') + "\r\n0\r\n\r\n"},
        {"head never finished", "GET /?q=1 HTTP/1.1\r\nHost: x\r\n"},
        {"body never finished", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
        {"nothing at all", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = Exchange(server_.Port(), c.request);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data, "");
    }
    EXPECT_EQ(calls_, 0);
    // The server is still there for an ordinary request.
    EXPECT_EQ(Exchange(server_.Port(), "GET /?q=ok HTTP/1.1\r\n\r\n").data, OkAnswer("GET /?q=ok q=ok"));
}

TEST_F(ServerTest, FloodBeyondTheCapWaitsWhileRequestsAreStillAnswered) {
    // While the server is on, the count includes its four idle workers along with the test's own
    // threads.
    const std::size_t before = ThreadCount();
    // Silent clients: twice the cap, within the listen queue so that every connect completes.
    std::vector<Fd> flood;
    for (int i = 0; i < 14; ++i)
        flood.push_back(Connect(server_.Port()));
    // The pause gives the server time to accept the connections and start threads before they are
    // counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(ThreadCount(), before + 8 - 4);  // four workers were there before the flood

    // Queued behind the silent ones, an ordinary request is answered once they time out.
    EXPECT_EQ(Exchange(server_.Port(), "GET /?q=late HTTP/1.1\r\n\r\n", 10s).data,
              OkAnswer("GET /?q=late q=late"));
    for (const Fd& fd : flood) {
        // Each flood connection must be closed by the server with nothing sent.
        const Reply reply = ReadUntilClosed(fd);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data, "");
    }
    EXPECT_LE(ThreadCount(), before + 8 - 4);
    server_.SetActive(false);
    EXPECT_EQ(ThreadCount(), before - 4);  // every worker joined
}

TEST_F(ServerTest, SwitchingOffEndsConnectionsAndOnServesAgain) {
    // The count is taken while the server is on. Each round must end with the same number, so
    // switching off and on leaks no threads.
    const std::size_t threadsWhenOn = ThreadCount();
    for (int round = 0; round < 3; ++round) {
        server_.SetActive(true);  // already on: nothing changes
        const std::uint16_t port = server_.Port();
        EXPECT_EQ(Exchange(port, "GET /?q=on HTTP/1.1\r\n\r\n").data, OkAnswer("GET /?q=on q=on"));

        Fd silent = Connect(port);
        // An unfinished head keeps the connection open on the server. The 50ms pause lets the
        // server take it up before switching off.
        SendAll(silent, "GET / HTTP/1.1\r\n");
        std::this_thread::sleep_for(50ms);
        server_.SetActive(false);
        EXPECT_FALSE(server_.Active());
        const Reply reply = ReadUntilClosed(silent, 100ms);  // well inside the idle time-out
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data, "");
        // The temporary Fd closes at once; only whether connect succeeded matters.
        EXPECT_LT(Connect(port).get(), 0);  // nothing listens any more
        // Switching off an inactive server must be harmless.
        server_.SetActive(false);

        server_.SetPort(port);
        server_.SetActive(true);  // the same port again at once, past the closed connections
        ASSERT_TRUE(server_.Active());
        EXPECT_EQ(server_.Port(), port);
        EXPECT_EQ(ThreadCount(), threadsWhenOn);
    }
}

TEST(HttpServer, TakenPortRaisesAndLeavesTheServerOff) {
    // Binding port 0 on all addresses makes the system pick a port, and getsockname reads it back.
    // The server's bind of that port then has to fail while this listener holds it.
    Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);

    HttpServer server([](const HttpRequestInfo&) { return HttpResponseInfo{"text/plain", "x", "", {}}; });
    server.SetPort(port);
    try {
        server.SetActive(true);
        FAIL() << "bound a taken port";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message(), "Could not bind socket. Address and port are already in use.");
    }
    // A failed activation must leave the server off.
    EXPECT_FALSE(server.Active());

    // The swap hands the listener to the temporary, whose destruction frees the port for the
    // retry.
    holder = Fd();
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
    // This server uses its default limits. The answer matches FormatAnswer with an empty cache
    // field and a default date.
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n").data, FormatAnswer({"text/plain", "x", "", {}}));
}

// Handlers that block for a while: several must run at once, and switching off waits for them.
class BlockingHandlerTest : public ServerTest {
protected:
    // Each call waits until wanted_ handlers are inside together, or until released_ is set, for
    // at most 5s. It records the peak and then sleeps 100ms outside the lock, so a handler is
    // still running while the other test switches off. If the server ran one handler at a time,
    // each wait would end by time-out with the peak at 1.
    HttpResponseInfo Handle(const HttpRequestInfo& request) override {
        std::unique_lock lock(mutex_);
        ++inside_;
        changed_.notify_all();
        changed_.wait_for(lock, 5s, [&] { return inside_ >= wanted_ || released_; });
        peak_ = std::max(peak_, inside_);
        lock.unlock();
        std::this_thread::sleep_for(100ms);
        lock.lock();
        --inside_;
        ++finished_;
        return ServerTest::Handle(request);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0, wanted_ = 4, peak_ = 0, finished_ = 0;
    // Setting this lets a lone handler through without waiting for others.
    bool released_ = false;
};

TEST_F(BlockingHandlerTest, SeveralHandlersRunAtOnce) {
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < wanted_; ++i)
        clients.emplace_back([&] {
            answered += Exchange(server_.Port(), "GET /?q=1 HTTP/1.1\r\n\r\n").data == OkAnswer("GET /?q=1 q=1");
        });
    for (std::thread& client : clients)
        client.join();
    // The peak reaches 4 only if all four handlers were inside at the same moment.
    EXPECT_EQ(peak_, wanted_);
    EXPECT_EQ(answered, wanted_);
}

TEST_F(BlockingHandlerTest, SwitchingOffWaitsForARunningHandler) {
    {
        std::lock_guard lock(mutex_);
        // The flag is set before connecting, so the single handler goes straight on to its 100ms
        // sleep.
        released_ = true;
    }
    Fd client = Connect(server_.Port());
    SendAll(client, "GET / HTTP/1.1\r\n\r\n");
    {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 5s, [&] { return inside_ == 1; }));
    }
    server_.SetActive(false);
    std::lock_guard lock(mutex_);
    // finished_ can only be 1 here if SetActive(false) returned after the running handler
    // completed.
    EXPECT_EQ(finished_, 1);
}

// A peer outside 127.0.0.0/8: connect to this machine's own non-loopback address.
TEST_F(ServerTest, PeersOutsideLoopbackAreClosedWithoutAnswer) {
    std::uint32_t own = 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        // The loop takes the first IPv4 address of an interface that is up and not loopback, in
        // host order.
        for (const ifaddrs* entry = list; entry && !own; entry = entry->ifa_next) {
            if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP) &&
                !(entry->ifa_flags & IFF_LOOPBACK))
                own = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        }
        ::freeifaddrs(list);
    }
    if (!own || (own >> 24) == 127)
        GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    // Connecting to this machine's own address makes the server see that address as the peer. The
    // connect itself must succeed; only the request is refused.
    Fd fd = Connect(server_.Port(), own);
    ASSERT_GE(fd.get(), 0);
    SendAll(fd, "GET /?q=1 HTTP/1.1\r\n\r\n");
    const Reply reply = ReadUntilClosed(fd);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data, "");
    EXPECT_EQ(calls_, 0);
}

} // namespace
