// Cost of looking up the owner of a connection's peer socket, which the endpoint does for every
// accepted connection on its I/O thread: the socket diagnostics lookup (the normal way), the
// kernel's text tables (the fallback) and the combined call, with few and with many other TCP
// connections open on the machine. Goal: the combined lookup p99 under 50 microseconds with 1,000
// other connections open.
//
// Usage: bench_peer_owner [lookups] [other connections]
#include "peer/PeerOwner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int listen(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("listen");
        std::exit(2);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// Connects to the listener and accepts; returns both descriptors and the accepting side's view.
Peer::TcpConnectionEnds connect(int listener, std::uint16_t port, std::vector<int>& fds) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(2);
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    fds.push_back(client);
    fds.push_back(accepted);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return Peer::TcpConnectionEnds{"127.0.0.1", port, text, ntohs(peer.sin_port)};
}

struct Figures {
    double median, p99, mean;
};

Figures measure(int lookups, const std::function<std::optional<std::uint32_t>()>& lookup) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(lookups));
    double total = 0;
    for (int i = 0; i < lookups; ++i) {
        const auto start = Clock::now();
        const auto uid = lookup();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (uid != Peer::processUserId()) {
            std::fprintf(stderr, "lookup failed\n");
            std::exit(2);
        }
        micros.push_back(us);
        total += us;
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100], total / lookups};
}

} // namespace

int main(int argc, char** argv) {
    const int lookups = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int others = argc > 2 ? std::atoi(argv[2]) : 1000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    std::uint16_t port = 0;
    const int listener = listen(port);
    std::vector<int> fds;
    const Peer::TcpConnectionEnds ends = connect(listener, port, fds);

    bool met = true;
    std::printf("%-12s %8s %12s %10s %10s\n", "lookup", "others", "median us", "p99 us", "mean us");
    for (const int open : {0, others}) {
        while (static_cast<int>(fds.size()) < 2 + 2 * open)
            connect(listener, port, fds);
        const struct {
            const char* name;
            std::optional<std::uint32_t> (*function)(const Peer::TcpConnectionEnds&);
        } kinds[] = {{"combined", Peer::peerSocketOwner},
                     {"diagnostics", Peer::peerSocketOwnerFromDiagnostics},
                     {"tables", Peer::peerSocketOwnerFromTables}};
        for (const auto& kind : kinds) {
            // The table walk grows with the machine's connections; fewer runs keep it short.
            const int runs =
                kind.function == Peer::peerSocketOwnerFromTables ? std::max(1, lookups / 20) : lookups;
            const Figures f = measure(runs, [&] { return kind.function(ends); });
            std::printf("%-12s %8d %12.1f %10.1f %10.1f\n", kind.name, open, f.median, f.p99, f.mean);
            if (kind.function == Peer::peerSocketOwner && open == others && f.p99 >= 50.0)
                met = false;
        }
    }
    std::printf("goal (combined p99 under 50 us with %d other connections): %s\n", others,
                met ? "met" : "MISSED");
    for (const int fd : fds)
        ::close(fd);
    ::close(listener);
    return met ? 0 : 1;
}
