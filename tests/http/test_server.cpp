// The endpoint's server, started in-process on an ephemeral port and spoken to with plain sockets.
#include "http/DescriptorPassing.h"
#include "http/Server.h"
#include "http/QueryString.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr const char* kName = "Vestrak";

// An owned socket descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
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

Fd connect(std::uint16_t port, std::uint32_t address = INADDR_LOOPBACK) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return Fd();
    return fd;
}

// [::1]:port, or no socket when the machine has no IPv6 loopback.
Fd connectV6(std::uint16_t port) {
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return Fd();
    return fd;
}

bool hasIpv6Loopback() {
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    return fd.get() >= 0 && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

std::uint16_t localPortOf(const Fd& fd) {
    sockaddr_storage at{};
    socklen_t length = sizeof at;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(at).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(at).sin_port);
}

void sendAll(const Fd& fd, std::string_view data) {
    while (!data.empty()) {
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
Reply readUntilClosed(const Fd& fd, std::chrono::milliseconds limit = 5s) {
    Reply reply;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return reply;
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            reply.closed = true;
            return reply;
        }
        reply.data.append(buffer, static_cast<std::size_t>(n));
    }
}

Reply exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit = 5s) {
    Fd fd = connect(port);
    if (fd.get() < 0)
        return {};
    sendAll(fd, request);
    return readUntilClosed(fd, limit);
}

std::size_t threadCount() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// Room for both ends of a thousand connections in this one process.
void allowManyDescriptors() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Lowers this process's descriptor limit to the lowest free descriptor number, so that the next
// descriptor anybody here opens fails with EMFILE; restores the limit when it goes.
class DescriptorsUsedUp {
public:
    explicit DescriptorsUsedUp(const Fd& any) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::fcntl(any.get(), F_DUPFD_CLOEXEC, 0);
        ::close(lowestFree);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        ok = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~DescriptorsUsedUp() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok = false;

private:
    rlimit saved_{};
};

// A client socket whose connect needs no further descriptor.
bool connectExisting(const Fd& fd, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

Http::ServerLimits smallLimits() {
    Http::ServerLimits limits;
    limits.maxHeaderBytes = 1024;
    limits.maxBodyBytes = 2048;
    limits.maxRequestBytes = 2560;
    limits.idleTimeout = 300ms;
    limits.maxConnections = 8;
    return limits;
}

// Answers with the method, the target and the decoded "q" parameter; counts its calls.
class ServerTest : public testing::Test {
protected:
    explicit ServerTest(Http::ServerLimits limits = smallLimits())
        : server_([this](const Http::Request& request) { return handle(request); }, kName, limits) {}

    void SetUp() override {
        server_.start(0);
        ASSERT_TRUE(server_.isListening());
        ASSERT_NE(server_.port(), 0);
    }
    // Before the members that derived handlers use go away.
    void TearDown() override { server_.stop(); }

    virtual Http::Response handle(const Http::Request& request) {
        ++calls_;
        {
            std::lock_guard lock(lastMutex_);
            last_ = request;
        }
        if (Http::paramValue(request.params, "fail") == "1")
            throw Core::Exception("Unable to write to /x/Vestrak.ini");
        return {"text/javascript",
                request.method + " " + request.target + " q=" + Http::paramValue(request.params, "q"),
                "no-cache", Core::LocalDateTime{2000, 1, 1, 0, 0, 0}};
    }

    std::string okAnswer(const std::string& body, bool withBody = true) {
        return Http::formatResponse(
            {"text/javascript", body, "no-cache", Core::LocalDateTime{2000, 1, 1, 0, 0, 0}}, kName, withBody);
    }

    Http::Request lastRequest() {
        std::lock_guard lock(lastMutex_);
        return last_;
    }

    std::atomic<int> calls_{0};
    std::mutex lastMutex_;
    Http::Request last_;
    Http::Server server_;
};

TEST_F(ServerTest, GetPostAndHeadReachTheHandlerWhateverThePath) {
    struct Case {
        std::string request, expected;
    };
    const Case cases[] = {
        {"GET /?q=1%2E2+3 HTTP/1.1\r\nHost: x\r\n\r\n", okAnswer("GET /?q=1%2E2+3 q=1.2 3")},
        {"get /favicon.ico HTTP/1.0\r\n\r\n", okAnswer("get /favicon.ico q=")},
        {"POST /any/path?Q=p HTTP/1.1\r\nContent-Length: 11\r\n\r\nq=ignored!!",
         okAnswer("POST /any/path?Q=p q=p")},
        {"PoSt /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         okAnswer("PoSt /c q=")},
        {"POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
         okAnswer("POST /e q=")},
        {"HEAD /?q=h HTTP/1.1\r\n\r\n", okAnswer("HEAD /?q=h q=h", false)},
        // A chunk extension and trailers just within their 1 KiB caps.
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + std::string(1021, 'e') +
             "\r\na\r\n0\r\nX-T: " + std::string(1017, 't') + "\r\n\r\n",
         okAnswer("POST /x q=")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Reply reply = exchange(server_.port(), c.request);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data, c.expected);
    }
    EXPECT_EQ(calls_, 7);
}

TEST_F(ServerTest, OriginAndRefererReachTheHandler) {
    exchange(server_.port(), "GET /?q=1 HTTP/1.1\r\nOrigin: https://pacs.example.org\r\n"
                             "referer: https://pacs.example.org/viewer?x=1\r\n\r\n");
    EXPECT_EQ(lastRequest().origin, "https://pacs.example.org");
    EXPECT_EQ(lastRequest().referer, "https://pacs.example.org/viewer?x=1");
    exchange(server_.port(), "GET /?q=2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(lastRequest().target, "/?q=2");
    EXPECT_EQ(lastRequest().origin, "");
    EXPECT_EQ(lastRequest().referer, "");
}

TEST_F(ServerTest, HandlerErrorBecomesTheErrorAnswer) {
    EXPECT_EQ(exchange(server_.port(), "GET /?fail=1 HTTP/1.1\r\n\r\n").data,
              Http::formatErrorResponse("Unable to write to /x/Vestrak.ini", kName));
    EXPECT_EQ(exchange(server_.port(), "HEAD /?fail=1 HTTP/1.1\r\n\r\n").data,
              Http::formatErrorResponse("Unable to write to /x/Vestrak.ini", kName, false));
}

TEST_F(ServerTest, UnservedRequestsAreClosedWithoutAnswer) {
    struct Case {
        const char* what;
        std::string request;
    };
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
        // Each part within its own limit, the whole request past maxRequestBytes.
        {"chunk extension past the cap", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
                                             std::string(100000, 'e') + "\r\na\r\n0\r\n\r\n"},
        {"trailers past the cap", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
                                      [] {
                                          std::string trailers;
                                          for (int i = 0; i < 200; ++i)
                                              trailers += "X-T" + std::to_string(i) + ": " +
                                                          std::string(100, 't') + "\r\n";
                                          return trailers;
                                      }() +
                                      "\r\n"},
        // Within the whole request's limit, past their own caps of 1 KiB.
        {"chunk extension past its cap", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
                                             std::string(1022, 'e') + "\r\na\r\n0\r\n\r\n"},
        {"chunk extension never ended",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + std::string(2000, 'e')},
        {"trailers past their cap",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
             std::string(1018, 't') + "\r\n\r\n"},
        {"chunk framing past the cap", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                           [] {
                                               std::string chunks;
                                               for (int i = 0; i < 1000; ++i)
                                                   chunks += "01\r\nx\r\n";
                                               return chunks;
                                           }() +
                                           "0\r\n\r\n"},
        {"head and body together past the cap", "POST / HTTP/1.1\r\nX: " + std::string(900, 'h') +
                                                    "\r\nContent-Length: 2048\r\n\r\n" +
                                                    std::string(2048, 'b')},
        {"head never finished", "GET /?q=1 HTTP/1.1\r\nHost: x\r\n"},
        {"body never finished", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
        {"nothing at all", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = exchange(server_.port(), c.request);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data, "");
    }
    EXPECT_EQ(calls_, 0);
    // The server is still there for an ordinary request.
    EXPECT_EQ(exchange(server_.port(), "GET /?q=ok HTTP/1.1\r\n\r\n").data, okAnswer("GET /?q=ok q=ok"));
}

TEST_F(ServerTest, BeyondTheCapTheLongestWaitingConnectionIsClosed) {
    std::vector<Fd> open;
    for (int i = 0; i < 8; ++i) {
        open.push_back(connect(server_.port()));
        // A first byte, so that the system hands the connection over at once rather than after
        // a second of silence.
        sendAll(open.back(), i == 0 ? "GET / HTTP/1.1\r\n" : "G");
        std::this_thread::sleep_for(10ms);
    }
    sendAll(open[0], "Host: x\r\n");
    std::this_thread::sleep_for(20ms);

    // Each new connection closes the one that has waited longest, so the queue never stalls.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(exchange(server_.port(), "GET /?q=new HTTP/1.1\r\n\r\n").data,
                  okAnswer("GET /?q=new q=new"));
        const Reply reply = readUntilClosed(open[round], 1s); // well inside the idle time-out
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data, "");
    }
    // The one that sent its head last is still open and is served when it finishes.
    sendAll(open[0], "\r\n");
    EXPECT_EQ(readUntilClosed(open[0]).data, okAnswer("GET / q="));
}

TEST(Server, AThousandIdleConnectionsNeitherDelayARequestNorAddThreads) {
    allowManyDescriptors();
    Http::Server server(
        [](const Http::Request&) {
            return Http::Response{"text/plain", "x", "", {}};
        },
        kName);
    server.start(0);
    const std::size_t threads = threadCount();
    std::vector<Fd> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(connect(server.port()));
        ASSERT_GE(idle.back().get(), 0) << "connection " << i;
    }
    std::this_thread::sleep_for(200ms); // every one accepted
    EXPECT_EQ(threadCount(), threads);

    // How fast it answers meanwhile is bench/bench_server_waits's to measure.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").data,
                  Http::formatResponse({"text/plain", "x", "", {}}, kName));
    EXPECT_EQ(threadCount(), threads);
    // None of them was dropped to make room.
    for (const Fd& fd : idle) {
        pollfd p{fd.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0);
    }
}

// A client that keeps sending, one byte at a time, is still cut when its request is not complete
// within the whole-request limit; the idle limit alone would never end it.
TEST(Server, ADrippingClientIsCutAtTheRequestTimeLimit) {
    struct Case {
        const char* what;
        std::chrono::milliseconds idle, request, interval;
    };
    for (const Case& c : {Case{"short limits", 1s, 2s, 200ms}, Case{"defaults", 10s, 30s, 1000ms}}) {
        SCOPED_TRACE(c.what);
        Http::ServerLimits limits;
        if (c.request != limits.requestTimeout) {
            limits.idleTimeout = c.idle;
            limits.requestTimeout = c.request;
        }
        Http::Server server(
            [](const Http::Request&) {
                return Http::Response{"text/plain", "x", "", {}};
            },
            kName, limits);
        server.start(0);
        Fd dripping = connect(server.port());
        const auto start = std::chrono::steady_clock::now();
        const std::string request = "GET / HTTP/1.1\r\nX-Drip: " + std::string(1000, 'd');
        Reply reply;
        for (char c1 : request) {
            sendAll(dripping, std::string(1, c1));
            reply = readUntilClosed(dripping, c.interval);
            if (reply.closed || std::chrono::steady_clock::now() - start > c.request + 2s)
                break;
        }
        const auto cut = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data, "");
        EXPECT_GE(cut, c.request - 100ms);
        EXPECT_LT(cut, c.request + c.interval + 1s);
    }
}

TEST_F(ServerTest, SwitchingOffEndsConnectionsAndOnServesAgain) {
    const std::size_t threadsWhenOn = threadCount();
    for (int round = 0; round < 3; ++round) {
        server_.start(0);  // already listening: nothing changes
        const std::uint16_t port = server_.port();
        EXPECT_EQ(exchange(port, "GET /?q=on HTTP/1.1\r\n\r\n").data, okAnswer("GET /?q=on q=on"));

        Fd silent = connect(port);
        sendAll(silent, "GET / HTTP/1.1\r\n");
        std::this_thread::sleep_for(50ms);
        server_.stop();
        EXPECT_FALSE(server_.isListening());
        EXPECT_EQ(server_.port(), 0);
        const Reply reply = readUntilClosed(silent, 100ms);  // well inside the idle time-out
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data, "");
        EXPECT_LT(connect(port).get(), 0);  // nothing listens any more
        server_.stop();

        server_.start(port);  // the same port again at once, past the closed connections
        ASSERT_TRUE(server_.isListening());
        EXPECT_EQ(server_.port(), port);
        EXPECT_EQ(threadCount(), threadsWhenOn);
    }
}

TEST(Server, TakenPortRaisesAndLeavesTheServerOff) {
    Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);

    Http::Server server(
        [](const Http::Request&) {
            return Http::Response{"text/plain", "x", "", {}};
        },
        kName);
    try {
        server.start(port);
        FAIL() << "bound a taken port";
    } catch (const Core::Exception& error) {
        EXPECT_EQ(error.message(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(server.isListening());

    holder = Fd();
    server.start(port);
    EXPECT_TRUE(server.isListening());
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n").data,
              Http::formatResponse({"text/plain", "x", "", {}}, kName));
}

// Someone else listening on [::1] at the port takes it as surely as on IPv4: browsers try the
// IPv6 loopback first for "localhost".
// Our own user's program on [::1] (this process's socket here) leaves IPv4 to the server, which
// says who holds [::1]; another user's there fails the start (the black-box port-holder tests).
TEST(Server, PortTakenOnTheIpv6LoopbackByOurOwnUserLeavesIpv4Served) {
    if (!hasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    Fd holder(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(holder.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    const std::uint16_t port = localPortOf(holder);

    Http::Server server(
        [](const Http::Request&) {
            return Http::Response{"text/plain", "x", "", {}};
        },
        kName);
    server.start(port);
    ASSERT_TRUE(server.isListening());
    EXPECT_EQ(server.loopbackV6Holder(), std::optional<std::uint32_t>(::geteuid()));
    Fd v4 = connect(port);
    sendAll(v4, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readUntilClosed(v4).data, Http::formatResponse({"text/plain", "x", "", {}}, kName));
    server.stop();
    EXPECT_EQ(server.loopbackV6Holder(), std::nullopt);

    holder = Fd();
    server.start(port);
    ASSERT_TRUE(server.isListening());
    Fd v6 = connectV6(port);
    sendAll(v6, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readUntilClosed(v6).data, Http::formatResponse({"text/plain", "x", "", {}}, kName));
}

// A handler that takes a while: switching off waits for it.
class BlockingHandlerTest : public ServerTest {
protected:
    Http::Response handle(const Http::Request& request) override {
        {
            std::lock_guard lock(mutex_);
            ++inside_;
        }
        changed_.notify_all();
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(mutex_);
        --inside_;
        ++finished_;
        return ServerTest::handle(request);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0, finished_ = 0;
};

TEST_F(BlockingHandlerTest, SwitchingOffWaitsForARunningHandler) {
    Fd client = connect(server_.port());
    sendAll(client, "GET / HTTP/1.1\r\n\r\n");
    {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 5s, [&] { return inside_ == 1; }));
    }
    server_.stop();
    std::lock_guard lock(mutex_);
    EXPECT_EQ(finished_, 1);
}

TEST_F(ServerTest, TheIpv6LoopbackIsServedAtTheSamePort) {
    if (!hasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    Fd fd = connectV6(server_.port());
    ASSERT_GE(fd.get(), 0);
    sendAll(fd, "GET /?q=6 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readUntilClosed(fd).data, okAnswer("GET /?q=6 q=6"));
    server_.stop();
    EXPECT_LT(connectV6(server_.port()).get(), 0);
}

TEST_F(ServerTest, TheConnectionFilterSeesBothEndsAndDecides) {
    struct Seen {
        Peer::NetworkEndpoint local, peer;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    std::atomic<bool> serve{false};
    server_.setConnectionFilter([&](const Peer::NetworkEndpoint& local, const Peer::NetworkEndpoint& peer) {
        std::lock_guard lock(mutex);
        seen.push_back({local, peer});
        return serve.load();
    });

    Fd refused = connect(server_.port());
    sendAll(refused, "GET /?q=1 HTTP/1.1\r\n\r\n");
    const Reply reply = readUntilClosed(refused);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data, "");
    EXPECT_EQ(calls_, 0);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_FALSE(seen[0].peer.isV6);
        EXPECT_EQ(seen[0].peer.toString(), "127.0.0.1:" + std::to_string(localPortOf(refused)));
        EXPECT_EQ(seen[0].local.toString(), "127.0.0.1:" + std::to_string(server_.port()));
    }

    serve = true;
    EXPECT_EQ(exchange(server_.port(), "GET /?q=2 HTTP/1.1\r\n\r\n").data, okAnswer("GET /?q=2 q=2"));
    if (hasIpv6Loopback()) {
        Fd v6 = connectV6(server_.port());
        sendAll(v6, "GET /?q=3 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(readUntilClosed(v6).data, okAnswer("GET /?q=3 q=3"));
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_TRUE(seen[2].peer.isV6);
        EXPECT_EQ(seen[2].peer.toString(), "[::1]:" + std::to_string(localPortOf(v6)));
        EXPECT_EQ(seen[2].local.toString(), "[::1]:" + std::to_string(server_.port()));
    }

    server_.setConnectionFilter({}); // back to every loopback peer
    EXPECT_EQ(exchange(server_.port(), "GET /?q=4 HTTP/1.1\r\n\r\n").data, okAnswer("GET /?q=4 q=4"));
}

// A peer outside 127.0.0.0/8: connect to this machine's own non-loopback address.
TEST_F(ServerTest, PeersOutsideLoopbackAreClosedWithoutAnswer) {
    std::uint32_t own = 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry && !own; entry = entry->ifa_next) {
            if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP) &&
                !(entry->ifa_flags & IFF_LOOPBACK))
                own = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        }
        ::freeifaddrs(list);
    }
    if (!own || (own >> 24) == 127)
        GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    Fd fd = connect(server_.port(), own);
    ASSERT_GE(fd.get(), 0);
    sendAll(fd, "GET /?q=1 HTTP/1.1\r\n\r\n");
    const Reply reply = readUntilClosed(fd);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data, "");
    EXPECT_EQ(calls_, 0);
}

// Out of descriptors, a connection that waits for data makes room for the new one; while none
// can, the server waits for descriptors to come free rather than trying again without pause.
class OutOfDescriptorsTest : public ServerTest {
protected:
    static Http::ServerLimits limits() {
        Http::ServerLimits limits = smallLimits();
        limits.idleTimeout = 10s; // the waiting connection must outlive the test
        return limits;
    }
    OutOfDescriptorsTest() : ServerTest(limits()) {}
};

TEST_F(OutOfDescriptorsTest, TheLongestWaitingMakesRoomAndNothingSpinsMeanwhile) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The sanitizers' run-time checks open descriptors of their own and report false errors
    // when none is left; the plain and ThreadSanitizer builds run this test.
    GTEST_SKIP() << "needs a process without the sanitizers' run-time checks";
#endif
#endif
    // Nothing waits: the queued connection is taken once descriptors come free.
    {
        Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        {
            DescriptorsUsedUp limit(client);
            ASSERT_TRUE(limit.ok);
            ASSERT_TRUE(connectExisting(client, server_.port()));
            sendAll(client, "GET /?q=1 HTTP/1.1\r\n\r\n");
            // That it waits without spinning meanwhile is bench/bench_server_waits's to measure.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(calls_, 0);
        }
        EXPECT_EQ(readUntilClosed(client).data, okAnswer("GET /?q=1 q=1"));
    }
    // A connection waits for the rest of its request: it is closed without an answer to take
    // the new one.
    Fd idle = connect(server_.port());
    ASSERT_GE(idle.get(), 0);
    sendAll(idle, "G");
    std::this_thread::sleep_for(100ms); // accepted and waiting
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    DescriptorsUsedUp limit(client);
    ASSERT_TRUE(limit.ok);
    ASSERT_TRUE(connectExisting(client, server_.port()));
    sendAll(client, "GET /?q=2 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readUntilClosed(client).data, okAnswer("GET /?q=2 q=2"));
    const Reply dropped = readUntilClosed(idle, 1s);
    EXPECT_TRUE(dropped.closed);
    EXPECT_EQ(dropped.data, "");
}

} // namespace

// Connections accepted by another process and handed in (the dispatcher's) pass the same checks
// as the server's own: the connection filter with both ends, and loopback peers only.
TEST(Server, AdoptedConnectionsPassTheSameChecks) {
    std::atomic<int> calls{0};
    Http::Server server(
        [&](const Http::Request& request) {
            ++calls;
            return Http::Response{"text/javascript", request.target, "no-cache",
                                  Core::LocalDateTime{2000, 1, 1, 0, 0, 0}};
        },
        kName, smallLimits());
    std::atomic<bool> serve{false};
    std::atomic<std::uint16_t> seenLocalPort{0};
    server.setConnectionFilter([&](const Peer::NetworkEndpoint& local, const Peer::NetworkEndpoint&) {
        seenLocalPort = local.port;
        return serve.load();
    });
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    const std::uint16_t port = localPortOf(listener);
    // Connects to address, hands the accepted end to the server, returns what came back.
    const auto handOver = [&](std::uint32_t address) {
        Fd client = connect(port, address);
        EXPECT_GE(client.get(), 0);
        sendAll(client, "GET /adopted HTTP/1.1\r\n\r\n");
        server.adopt(Core::FileDescriptor(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
        return readUntilClosed(client);
    };

    Reply reply = handOver(INADDR_LOOPBACK);
    EXPECT_TRUE(reply.closed) << "not running: closed unserved";
    EXPECT_EQ(reply.data, "");

    server.startWithoutListening();
    EXPECT_FALSE(server.isListening());
    reply = handOver(INADDR_LOOPBACK);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data, "") << "the filter refused it";
    EXPECT_EQ(seenLocalPort, port);

    serve = true;
    reply = handOver(INADDR_LOOPBACK);
    EXPECT_EQ(reply.data, Http::formatResponse({"text/javascript", "/adopted", "no-cache",
                                                Core::LocalDateTime{2000, 1, 1, 0, 0, 0}},
                                               kName, true));
    EXPECT_EQ(calls, 1);

    std::uint32_t own = 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry && !own; entry = entry->ifa_next) {
            if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP) &&
                !(entry->ifa_flags & IFF_LOOPBACK))
                own = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        }
        ::freeifaddrs(list);
    }
    if (own && (own >> 24) != 127) {
        reply = handOver(own);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data, "") << "a peer outside loopback";
        EXPECT_EQ(calls, 1);
    }
    server.stop();
    reply = handOver(INADDR_LOOPBACK);
    EXPECT_EQ(reply.data, "") << "stopped: closed unserved";
}

namespace {
// Whether this process still has a descriptor open on the socket with inode `inode`.
bool holdsSocket(ino_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(folder)) {
        char target[64] = {};
        const std::string path = "/proc/self/fd/"s + entry->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && wanted == target)
            found = true;
    }
    ::closedir(folder);
    return found;
}
} // namespace

// Connections handed over on a Unix socket are received on the server's own threads and pass
// the same checks as adopted ones; a burst larger than one wake-up's share is served whole; the
// server lets go of the socket once its sender has gone, and while stopped refuses hand-overs.
TEST(Server, ConnectionsHandedOverOnASocketPassTheSameChecks) {
    Http::Server server(
        [](const Http::Request& request) {
            return Http::Response{"text/javascript", request.target, "no-cache",
                                  Core::LocalDateTime{2000, 1, 1, 0, 0, 0}};
        },
        kName, smallLimits());
    std::atomic<bool> serve{false};
    server.setConnectionFilter(
        [&](const Peer::NetworkEndpoint&, const Peer::NetworkEndpoint&) { return serve.load(); });
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener.get(), 128), 0);
    const std::uint16_t port = localPortOf(listener);
    // A request on a new loopback connection whose accepted end goes over `sender`.
    const auto sendConnection = [&](int sender) {
        Fd client = connect(port, INADDR_LOOPBACK);
        EXPECT_GE(client.get(), 0);
        sendAll(client, "GET /handed HTTP/1.1\r\n\r\n");
        Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(Http::sendDescriptor(sender, accepted.get()));
        return client;
    };
    const std::string served = Http::formatResponse(
        {"text/javascript", "/handed", "no-cache", Core::LocalDateTime{2000, 1, 1, 0, 0, 0}}, kName, true);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd sender(pair[0]);
    // A second descriptor of the receiving end stays open, as the registration's does.
    Fd kept(::fcntl(pair[1], F_DUPFD_CLOEXEC, 0));
    server.receiveHandedOver(Core::FileDescriptor(pair[1]));
    Fd refused = connect(port, INADDR_LOOPBACK);
    Fd refusedAccepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_FALSE(Http::sendDescriptor(sender.get(), refusedAccepted.get()))
        << "stopped: the hand-over fails at once";

    server.startWithoutListening();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    sender = Fd(pair[0]);
    struct stat status {};
    ASSERT_EQ(::fstat(pair[1], &status), 0);
    server.receiveHandedOver(Core::FileDescriptor(pair[1]));
    Reply reply = readUntilClosed(sendConnection(sender.get()));
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data, "") << "the filter refused it";

    serve = true;
    std::vector<Fd> clients;
    for (int i = 0; i < 40; ++i)
        clients.push_back(sendConnection(sender.get()));
    for (Fd& client : clients)
        EXPECT_EQ(readUntilClosed(client).data, served);

    sender = Fd();
    bool held = true;
    for (int i = 0; i < 200 && held; ++i) {
        held = holdsSocket(status.st_ino);
        if (held)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(held) << "the socket is closed once its sender has gone";
}
