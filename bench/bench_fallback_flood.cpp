// The endpoint's server without the socket diagnostics (so every peer is looked up in the
// kernel's TCP tables) while another user holds OTHERS listening sockets and floods the port
// with connections: the latency of REQUESTS requests of our own, one after another. Prints their
// median, p99 and maximum and how many went unanswered. Goal: every request answered, p99 under
// 1 s, with 15,000 other sockets.
//
// Run as root (the other user's processes take uid 65534) inside a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up && build/bench/bench_fallback_flood [OTHERS] [REQUESTS]'
#include "http/Server.h"
#include "peer/PeerOwner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kOtherUid = 65534;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A process of the other user: holds `others` listening sockets until `ready` closes, or (port
// given) connects to the port and resets without pause until killed.
pid_t foreign(int others, int ready, int otherEnd, std::uint16_t port) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (otherEnd >= 0)
        ::close(otherEnd); // or the end of the parent's would never be seen
    if (::getuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0))
        ::_exit(1);
    if (port != 0) {
        const sockaddr_in a = loopback(port);
        for (;;) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const linger reset{1, 0};
            ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
                ::send(s, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
            ::close(s);
        }
    }
    for (int i = 0; i < others; ++i) {
        const sockaddr_in a = loopback(0);
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0)
            ::_exit(2);
    }
    char byte = 'r';
    if (::write(ready, &byte, 1) == 1)
        (void)!::read(ready, &byte, 1);
    ::_exit(0);
}

// Milliseconds until the answer came; a negative value when none came within 10 s.
double request(std::uint16_t port) {
    const auto begin = Clock::now();
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    const char request[] = "GET /?studyUID=1 HTTP/1.1\r\n\r\n";
    char answer[16] = {};
    pollfd waiting{s, POLLIN, 0};
    const bool answered = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                          ::send(s, request, sizeof request - 1, MSG_NOSIGNAL) > 0 &&
                          ::poll(&waiting, 1, 10000) == 1 && ::recv(s, answer, sizeof answer - 1, 0) > 0 &&
                          std::strncmp(answer, "HTTP/1.1 200", 12) == 0;
    ::close(s);
    return answered ? std::chrono::duration<double, std::milli>(Clock::now() - begin).count() : -1;
}

} // namespace

int main(int argc, char** argv) {
    const int others = argc > 1 ? std::atoi(argv[1]) : 15000;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 200;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max = std::max<rlim_t>(files.rlim_max, static_cast<rlim_t>(others) + 1000);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
        files.rlim_cur = files.rlim_max;
    int pair[2];
    char byte = 0;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 2;
    const pid_t crowd = foreign(others, pair[1], pair[0], 0);
    ::close(pair[1]);
    if (::read(pair[0], &byte, 1) != 1) {
        std::fprintf(stderr, "the other user's sockets could not be made\n");
        return 2;
    }
    // No netlink socket from here on, for every thread the server starts: the tables answer.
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
        return 2;

    std::vector<double> millis;
    int unanswered = 0;
    std::uint64_t readings = 0;
    {
        Http::Server server(
            [](const Http::Request&) {
                return Http::Response{"text/plain", "x", "", {}};
            },
            "Bench");
        server.setConnectionFilter([](const Peer::NetworkEndpoint& local, const Peer::NetworkEndpoint& peer) {
            return Peer::peerSocketOwner({local, peer}) == Peer::processUserId();
        });
        server.start(0);
        const pid_t flood = foreign(0, -1, pair[0], server.port());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::uint64_t before = Peer::peerTableReadings();
        for (int i = 0; i < requests; ++i) {
            const double ms = request(server.port());
            if (ms < 0)
                ++unanswered;
            else
                millis.push_back(ms);
        }
        readings = Peer::peerTableReadings() - before;
        ::kill(flood, SIGKILL);
        ::waitpid(flood, nullptr, 0);
    }
    ::close(pair[0]);
    ::waitpid(crowd, nullptr, 0);
    std::sort(millis.begin(), millis.end());
    const auto at = [&](double q) {
        return millis.empty()
                   ? 0.0
                   : millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))];
    };
    std::printf("others %d, flood on: %d requests, unanswered %d, median %.1f ms, p99 %.1f ms, max %.1f ms, "
                "table readings %llu\n",
                others, requests, unanswered, at(0.5), at(0.99), millis.empty() ? 0.0 : millis.back(),
                static_cast<unsigned long long>(readings));
    const bool met = unanswered == 0 && at(0.99) < 1000;
    std::printf("goal (all answered, p99 under 1 s): %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
