// The kernel-table fallback of the peer lookup under a burst: what a machine without the socket
// diagnostics pays when others hold many sockets and connections arrive together. Holds OTHERS
// idle listening sockets, accepts a burst of BURST connections, then looks up every one through
// the fallback as the endpoint's I/O thread would, one after another. Prints the lookups' median,
// p99 and total time and how many were refused. Goal: the burst's total stays within a few
// readings of the table (not one per connection), and a table larger than 1 MiB is refused
// at once rather than read for every connection.
//
// Usage: bench_peer_table_flood [others] [burst]
#include "peer/PeerOwner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int listen(std::uint16_t& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        std::perror("listen");
        std::exit(2);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    const int others = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int burst = argc > 2 ? std::atoi(argv[2]) : 200;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    std::vector<int> held;
    for (int i = 0; i < others; ++i) {
        std::uint16_t unused;
        held.push_back(listen(unused, 1));
    }
    std::uint16_t port = 0;
    const int listener = listen(port, 4096);
    std::vector<int> clients;
    for (int i = 0; i < burst; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect");
            return 2;
        }
        clients.push_back(c);
    }
    // The burst waits in the listen queue; it is accepted and looked up one by one.
    std::vector<double> micros;
    int refused = 0;
    const std::uint64_t readingsBefore = Peer::peerTableReadings();
    const auto begin = Clock::now();
    for (int i = 0; i < burst; ++i) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const auto start = Clock::now();
        const auto uid = Peer::peerSocketOwnerFromTables({"127.0.0.1", port, text, ntohs(peer.sin_port)});
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (uid != Peer::processUserId())
            ++refused;
        clients.push_back(accepted);
    }
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    std::sort(micros.begin(), micros.end());
    std::printf(
        "others %d burst %d: median %.0f us, p99 %.0f us, total %.1f ms, refused %d, table readings %llu\n",
        others, burst, micros[micros.size() / 2], micros[micros.size() * 99 / 100], total, refused,
        static_cast<unsigned long long>(Peer::peerTableReadings() - readingsBefore));
    for (int fd : clients)
        ::close(fd);
    for (int fd : held)
        ::close(fd);
    ::close(listener);
    return 0;
}
