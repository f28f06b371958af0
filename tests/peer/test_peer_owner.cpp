// The owner of a connection's peer socket, looked up for real loopback connections: our own, and
// (as root) one made by a child process running under another user id.
#include "http/Server.h"
#include "peer/PeerOwner.h"
#include "peer/SocketAddress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <grp.h>
#include <arpa/inet.h>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <linux/filter.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace {

constexpr std::uint32_t kOtherUid = 65534; // "nobody" on Debian

class Socket final {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address makeAddress(const std::string& text, std::uint16_t port) {
    Address a;
    if (text.find(':') == std::string::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
        a.length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
        a.length = sizeof *v6;
    }
    return a;
}

std::pair<std::string, std::uint16_t> textAndPort(const sockaddr_storage& s) {
    char text[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return {text, ntohs(v4.sin_port)};
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return {text, ntohs(v6.sin6_port)};
}

// A listener on a loopback address and an ephemeral port; "::" is a dual-stack listener, so an
// IPv4 client arrives with IPv4-mapped addresses.
class Listener final {
public:
    explicit Listener(const std::string& address) {
        const Address a = makeAddress(address, 0);
        Socket s(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (a.storage.ss_family == AF_INET6) {
            const int v6only = address == "::" ? 0 : 1;
            ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        }
        if (::bind(s.get(), a.get(), a.length) != 0 || ::listen(s.get(), 8) != 0)
            return; // not available here (no IPv6): usable() says so
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = textAndPort(bound).second;
        socket_ = std::move(s);
    }
    bool usable() const { return socket_.get() >= 0; }
    std::uint16_t port() const { return port_; }

    // Accepts one connection and describes it as the accepting side sees it; an invalid socket
    // when no client comes within ten seconds.
    Socket accept(Peer::TcpConnectionEnds& ends) const {
        pollfd waiting{socket_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 10000) != 1)
            return Socket();
        Socket accepted(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        ::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&local), &localLength);
        ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength);
        ends = Peer::TcpConnectionEnds(Peer::toNetworkEndpoint(local), Peer::toNetworkEndpoint(peer));
        return accepted;
    }

private:
    Socket socket_;
    std::uint16_t port_ = 0;
};

Socket connect(const std::string& address, std::uint16_t port) {
    const Address a = makeAddress(address, port);
    Socket s(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(s.get(), a.get(), a.length), 0) << std::strerror(errno);
    return s;
}

// A Python client under another user id (setpriv), connected until its standard input closes.
class ForeignClient final {
public:
    ForeignClient(const std::string& address, std::uint16_t port) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        const std::string uid = std::to_string(kOtherUid);
        const std::string script = "import socket,sys\ns=socket.create_connection(('" + address + "'," +
                                   std::to_string(port) + "))\nsys.stdin.read()\n";
        const char* argv[] = {"setpriv",   "--reuid",        uid.c_str(), "--regid",
                              uid.c_str(), "--clear-groups", "--",        VESTRAK_PYTHON,
                              "-c",        script.c_str(),   nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        if (::posix_spawnp(&pid_, "setpriv", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        stdin_ = fds[1];
    }
    ~ForeignClient() {
        if (stdin_ >= 0)
            ::close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

using Lookup = std::function<std::optional<std::uint32_t>(const Peer::TcpConnectionEnds&)>;

struct LookupCase {
    const char* name;
    Lookup function;
};

// Asked together with a connection that does not exist, before and after it, so that the
// answers are read from one exchange: both must agree.
std::optional<std::uint32_t> askedTogether(const Peer::TcpConnectionEnds& ends) {
    Peer::TcpConnectionEnds none = ends;
    none.peer.port = 1; // no client of ours sends from port 1
    const std::vector<Peer::TcpConnectionEnds> asked{ends, none, ends};
    const std::vector<std::optional<std::uint32_t>> owners = Peer::peerSocketOwners(asked);
    if (owners.size() != 3 || owners[1] || owners[0] != owners[2])
        return std::uint32_t{0xDEADBEEF}; // matches no expected answer
    return owners[0];
}

const LookupCase kLookups[] = {
    {"Combined", Peer::peerSocketOwner},
    {"Together", askedTogether},
    {"Diagnostics", Peer::peerSocketOwnerFromDiagnostics},
    {"Tables", Peer::peerSocketOwnerFromTables},
};

// Where the listener sits and where the client connects from.
struct Route {
    const char* name;
    const char* listenOn;
    const char* connectTo;
};

const Route kRoutes[] = {
    {"IPv4", "127.0.0.1", "127.0.0.1"},
    {"IPv6", "::1", "::1"},
    {"IPv4MappedOnDualStack", "::", "127.0.0.1"},
    // An IPv6 socket connecting to a mapped address: the kernel files it as IPv6.
    {"DualStackClientOnIPv4", "127.0.0.1", "::ffff:127.0.0.1"},
};

void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.name;
}

void PrintTo(const Route& r, std::ostream* os) {
    *os << r.name;
}

class PeerOwner : public testing::TestWithParam<std::tuple<LookupCase, Route>> {
protected:
    const Lookup& find() const { return std::get<0>(GetParam()).function; }
    const Route& via() const { return std::get<1>(GetParam()); }
};

TEST_P(PeerOwner, OwnConnectionIsOurs) {
    Listener listener(via().listenOn);
    if (!listener.usable())
        GTEST_SKIP() << "cannot listen on " << via().listenOn;
    Socket client = connect(via().connectTo, listener.port());
    Peer::TcpConnectionEnds ends;
    Socket accepted = listener.accept(ends);
    if (std::string(via().name) == "IPv4MappedOnDualStack") {
        EXPECT_EQ(ends.peer.addressText(), "::ffff:127.0.0.1");
    }

    EXPECT_EQ(find()(ends), Peer::processUserId());
    // A client that has sent its request and shut down its sending side is still there.
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(find()(ends), Peer::processUserId());
}

TEST_P(PeerOwner, ConnectionOfAnotherUserIsTheirs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can start a process under another user id";
    Listener listener(via().listenOn);
    if (!listener.usable())
        GTEST_SKIP() << "cannot listen on " << via().listenOn;
    ForeignClient client(via().connectTo, listener.port());
    ASSERT_TRUE(client.started());
    Peer::TcpConnectionEnds ends;
    Socket accepted = listener.accept(ends);
    ASSERT_GE(accepted.get(), 0) << "the client under uid " << kOtherUid << " did not connect";

    EXPECT_EQ(find()(ends), kOtherUid);
}

TEST_P(PeerOwner, NoSuchConnectionHasNoOwner) {
    Listener listener(via().listenOn);
    if (!listener.usable())
        GTEST_SKIP() << "cannot listen on " << via().listenOn;
    Socket client = connect(via().connectTo, listener.port());
    Peer::TcpConnectionEnds real;
    Socket accepted = listener.accept(real);

    // A port no socket uses: the port of a listener that has gone again.
    std::uint16_t unused;
    {
        Listener gone(via().listenOn);
        unused = gone.port();
    }
    Peer::TcpConnectionEnds madeUp = real;
    madeUp.peer.port = unused;
    EXPECT_EQ(find()(madeUp), std::nullopt) << "made-up peer port";

    // A peer port where a listener waits: the listener is nobody's peer.
    Peer::TcpConnectionEnds listening = real;
    listening.peer.port = listener.port();
    EXPECT_EQ(find()(listening), std::nullopt) << "listener's port";

    for (const char* bad : {"", "localhost", "127.0.0.256", "::1%lo"}) {
        const Peer::TcpConnectionEnds malformed(real.local.addressText(), real.local.port, bad,
                                                real.peer.port);
        EXPECT_EQ(find()(malformed), std::nullopt) << "peer address \"" << bad << '"';
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PeerOwner,
                         testing::Combine(testing::ValuesIn(kLookups), testing::ValuesIn(kRoutes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---- the socket listening on a port ----

TEST(ListeningSocketOwners, FindsTheListenersOfAPortAndNothingElse) {
    Listener v4("127.0.0.1");
    ASSERT_TRUE(v4.usable());
    EXPECT_EQ(Peer::listeningSocketOwners(v4.port()), std::vector<std::uint32_t>{Peer::processUserId()});
    // A connection to the port is not another listener.
    Socket client = connect("127.0.0.1", v4.port());
    Peer::TcpConnectionEnds ends;
    Socket accepted = v4.accept(ends);
    EXPECT_EQ(Peer::listeningSocketOwners(v4.port()), std::vector<std::uint32_t>{Peer::processUserId()});

    Listener v6("::");
    if (v6.usable()) {
        EXPECT_EQ(Peer::listeningSocketOwners(v6.port()), std::vector<std::uint32_t>{Peer::processUserId()});
    }
    std::uint16_t unused;
    {
        Listener gone("127.0.0.1");
        unused = gone.port();
    }
    EXPECT_TRUE(Peer::listeningSocketOwners(unused).empty());
}

TEST(OverflowUserId, IsTheKernelsValue) {
    unsigned value = 65534;
    if (FILE* f = std::fopen("/proc/sys/kernel/overflowuid", "r")) {
        EXPECT_EQ(std::fscanf(f, "%u", &value), 1);
        std::fclose(f);
    }
    EXPECT_EQ(Peer::overflowUserId(), value);
}

// More connections than one exchange asks about, with gaps (no such connection): each answer in
// its place.
TEST(PeerOwners, ABurstIsAnsweredInOrderAcrossExchanges) {
    Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.usable());
    constexpr std::size_t kConnections = Peer::kMostOwnersAskedTogether + 8;
    std::vector<Socket> clients, accepted;
    std::vector<Peer::TcpConnectionEnds> asked;
    for (std::size_t i = 0; i < kConnections; ++i) {
        clients.push_back(connect("127.0.0.1", listener.port()));
        Peer::TcpConnectionEnds ends;
        accepted.push_back(listener.accept(ends));
        ASSERT_GE(accepted.back().get(), 0);
        if (i % 5 == 3) {
            Peer::TcpConnectionEnds none = ends;
            none.peer.port = 1;
            asked.push_back(none);
        }
        asked.push_back(ends);
    }
    const std::vector<std::optional<std::uint32_t>> owners = Peer::peerSocketOwners(asked);
    ASSERT_EQ(owners.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const bool real = asked[i].peer.port != 1;
        EXPECT_EQ(owners[i], real ? std::optional(Peer::processUserId()) : std::nullopt) << "connection " << i;
    }
}

// ---- without the socket diagnostics ----

// Runs work on a thread of its own on which netlink sockets cannot be made (a seccomp filter,
// as a kernel without the diagnostics module answers): the lookups there use the tables.
void withoutDiagnostics(const std::function<void()>& work) {
    std::thread thread([&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Without TSYNC the filter holds for this thread alone.
        ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program), 0) << std::strerror(errno);
        ASSERT_LT(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG), 0);
        work();
    });
    thread.join();
}

TEST(TablesFallback, OneReadingServesAFloodOfConnections) {
    constexpr int kConnections = 200;
    Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.usable());
    std::vector<Socket> clients, accepted;
    std::vector<Peer::TcpConnectionEnds> ends(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(connect("127.0.0.1", listener.port()));
        accepted.push_back(listener.accept(ends[i]));
        ASSERT_GE(accepted.back().get(), 0);
    }
    std::vector<std::optional<std::uint32_t>> owners;
    std::uint64_t readings = 0;
    withoutDiagnostics([&] {
        const std::uint64_t before = Peer::peerTableReadings();
        for (const Peer::TcpConnectionEnds& one : ends)
            owners.push_back(Peer::peerSocketOwner(one));
        readings = Peer::peerTableReadings() - before;
    });
    for (const auto& owner : owners)
        EXPECT_EQ(owner, Peer::processUserId());
    // Every connection was there before the first reading: far fewer readings than connections
    // (one, unless the machine stalls the thread for milliseconds at a time).
    EXPECT_GE(readings, 1u);
    EXPECT_LE(readings, static_cast<std::uint64_t>(kConnections / 4));
}

// One reading indexes the sockets connected to the port it was asked for: a connection to
// another port, accepted before it began, is looked up in a reading of its own, not found
// missing from that one.
TEST(TablesFallback, AReadingForOnePortDoesNotAnswerForAnother) {
    Listener first("127.0.0.1"), second("127.0.0.1");
    ASSERT_TRUE(first.usable() && second.usable());
    Peer::TcpConnectionEnds toFirst, toSecond;
    const Socket a = connect("127.0.0.1", first.port());
    const Socket b = connect("127.0.0.1", second.port());
    const Socket acceptedA = first.accept(toFirst);
    const Socket acceptedB = second.accept(toSecond);
    ASSERT_GE(acceptedA.get(), 0);
    ASSERT_GE(acceptedB.get(), 0);
    std::optional<std::uint32_t> ownerA, ownerB;
    withoutDiagnostics([&] {
        const Peer::PeersAcceptedBy accepted(std::chrono::steady_clock::now());
        ownerA = Peer::peerSocketOwner(toFirst);
        ownerB = Peer::peerSocketOwner(toSecond);
    });
    EXPECT_EQ(ownerA, Peer::processUserId());
    EXPECT_EQ(ownerB, Peer::processUserId());
}

// The fallback under a crowd and a flood, in a network namespace of its own (so that the sockets
// it needs crowd no other test's lookups): another user holds 15,000 sockets and connects to the
// server without pause, and every one of our own 20 requests must still be answered (not
// refused: a refusal closes at once; the time each takes is bench/bench_fallback_flood's). The exit
// status says what went wrong.
enum CrowdOutcome { Served, CrowdNotSetUp, OwnRequestsRefused };

constexpr int kCrowdSockets = 15000;
constexpr int kOwnRequests = 20;

bool loopbackUp() {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &lo) != 0)
        return false;
    lo.ifr_flags |= IFF_UP;
    const bool up = ::ioctl(control, SIOCSIFFLAGS, &lo) == 0;
    ::close(control);
    return up;
}

// One request to the server; true when it was answered.
bool answered(std::uint16_t port, int timeoutMs) {
    Socket s = connect("127.0.0.1", port);
    const char request[] = "GET /?studyUID=1 HTTP/1.1\r\n\r\n";
    if (::send(s.get(), request, sizeof request - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof request - 1))
        return false;
    pollfd waiting{s.get(), POLLIN, 0};
    char answer[16] = {};
    return ::poll(&waiting, 1, timeoutMs) == 1 && ::recv(s.get(), answer, sizeof answer - 1, 0) > 0 &&
           std::strncmp(answer, "HTTP/1.1 200", 12) == 0;
}

// A process of the other user: holds kCrowdSockets listening sockets until ready is closed from
// the other side (after saying so on it), or connects to port without pause until killed.
pid_t startForeign(int ready, int otherEnd, std::uint16_t floodPort) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (otherEnd >= 0)
        ::close(otherEnd); // or the end of the parent's would never be seen
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0)
        ::_exit(1);
    if (floodPort != 0) {
        // Closed with a reset: no time-wait entries to run out of ports with.
        for (;;) {
            const Address a = makeAddress("127.0.0.1", floodPort);
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const linger reset{1, 0};
            ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            if (::connect(s, a.get(), a.length) == 0)
                ::send(s, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
            ::close(s);
        }
    }
    std::vector<int> crowd;
    for (int i = 0; i < kCrowdSockets; ++i) {
        const Address a = makeAddress("127.0.0.1", 0);
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 || ::bind(s, a.get(), a.length) != 0 || ::listen(s, 1) != 0)
            ::_exit(2);
        crowd.push_back(s);
    }
    char byte = 'r';
    if (::write(ready, &byte, 1) != 1)
        ::_exit(3);
    ::read(ready, &byte, 1); // until the other side closes
    ::_exit(0);
}

int checkTheFallbackUnderACrowdAndAFlood() {
    if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp())
        return CrowdNotSetUp;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max = std::max<rlim_t>(limit.rlim_max, kCrowdSockets + 1000);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return CrowdNotSetUp;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return CrowdNotSetUp;
    const pid_t crowd = startForeign(pair[1], pair[0], 0);
    ::close(pair[1]);
    char byte = 0;
    if (crowd < 0 || ::read(pair[0], &byte, 1) != 1)
        return CrowdNotSetUp;

    // No netlink socket for this process's threads from here on: the server's lookups use the
    // tables.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        return CrowdNotSetUp;

    int served = 0;
    {
        Http::Server server([](const Http::Request&) { return Http::Response{"text/plain", "x", "", {}}; },
                          "Test");
        // As the program's own filter: our user's peers only.
        server.setConnectionFilter([](const Peer::NetworkEndpoint& local, const Peer::NetworkEndpoint& peer) {
            return Peer::peerSocketOwner({local, peer}) ==
                   Peer::processUserId();
        });
        server.start(0);
        const pid_t flood = startForeign(-1, pair[0], server.port());
        if (flood < 0)
            return CrowdNotSetUp;
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the flood under way
        for (int i = 0; i < kOwnRequests; ++i)
            served += answered(server.port(), 60000) ? 1 : 0;
        ::kill(flood, SIGKILL);
        ::waitpid(flood, nullptr, 0);
    }
    ::close(pair[0]);
    ::waitpid(crowd, nullptr, 0);
    std::fprintf(stderr, "own requests answered: %d of %d\n", served, kOwnRequests);
    return served == kOwnRequests ? Served : OwnRequestsRefused;
}

// A connection its client has reset before it was accepted has no owner left to look up: the
// server drops it without reading the tables, so that a flood of such connections does not keep
// the tables being read while its own users' connections wait. The server runs in a child that
// is stopped while a client connects and resets, then one request of ours follows; each round
// costs one reading (ours), not two.
enum ResetOutcome { ResetChecked, ResetNotSetUp, ResetTooManyReadings };

constexpr int kResetRounds = 10;

int checkThatResetConnectionsCostNoReading() {
    int toParent[2], fromParent[2];
    if (::pipe2(toParent, O_CLOEXEC) != 0 || ::pipe2(fromParent, O_CLOEXEC) != 0)
        return ResetNotSetUp;
    const pid_t server = ::fork();
    if (server < 0)
        return ResetNotSetUp;
    if (server == 0) {
        std::uint64_t readings = 0;
        withoutDiagnostics([&] {
            Http::Server http([](const Http::Request&) { return Http::Response{"text/plain", "x", "", {}}; },
                              "Test");
            http.setConnectionFilter([](const Peer::NetworkEndpoint& local, const Peer::NetworkEndpoint& peer) {
                return Peer::peerSocketOwner({local, peer}) == Peer::processUserId();
            });
            http.start(0);
            const std::uint16_t port = http.port();
            const std::uint64_t before = Peer::peerTableReadings();
            char done = 0;
            if (::write(toParent[1], &port, sizeof port) != sizeof port ||
                ::read(fromParent[0], &done, 1) != 1)
                ::_exit(ResetNotSetUp);
            readings = Peer::peerTableReadings() - before;
        });
        ::_exit(::write(toParent[1], &readings, sizeof readings) == sizeof readings ? 0 : 1);
    }
    std::uint16_t port = 0;
    if (::read(toParent[0], &port, sizeof port) != sizeof port)
        return ResetNotSetUp;
    int served = 0;
    for (int round = 0; round < kResetRounds; ++round) {
        int status = 0;
        if (::kill(server, SIGSTOP) != 0 || ::waitpid(server, &status, WUNTRACED) != server)
            return ResetNotSetUp;
        {
            // With its request sent: the listener only queues connections that have sent.
            Socket reset = connect("127.0.0.1", port);
            ::send(reset.get(), "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
            const linger abort{1, 0};
            ::setsockopt(reset.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } // closed with a reset while the server cannot accept it
        ::kill(server, SIGCONT);
        // Time for the server to take the reset connection on its own, before ours arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        served += answered(port, 10000) ? 1 : 0;
    }
    ::write(fromParent[1], "x", 1);
    std::uint64_t readings = 0;
    const bool reported = ::read(toParent[0], &readings, sizeof readings) == sizeof readings;
    ::waitpid(server, nullptr, 0);
    std::fprintf(stderr, "own requests answered: %d of %d, table readings: %llu\n", served, kResetRounds,
                 static_cast<unsigned long long>(readings));
    if (!reported || served != kResetRounds)
        return ResetNotSetUp;
    return readings <= kResetRounds + kResetRounds / 2 ? ResetChecked : ResetTooManyReadings;
}

TEST(TablesFallback, ResetConnectionsAreDroppedWithoutAReading) {
    const int outcome = checkThatResetConnectionsCostNoReading();
    EXPECT_EQ(outcome, ResetChecked) << (outcome == ResetNotSetUp ? "could not set up, or own requests unanswered"
                                                                  : "the tables were read for reset connections");
}

TEST(TablesFallback, OwnRequestsAreServedUnderAForeignCrowdAndFlood) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a network namespace of its own and another user's processes need root";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(checkTheFallbackUnderACrowdAndAFlood());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const char* meaning[] = {"passed", "could not set up the namespace, the crowd or the flood",
                             "own requests were refused"};
    const int code = WEXITSTATUS(status);
    EXPECT_EQ(code, Served) << (code < 3 ? meaning[code] : "unexpected exit status");
}

} // namespace
