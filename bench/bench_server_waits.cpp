// Two speed goals of the endpoint's server that the functional tests no longer time:
//  - with 1,000 idle connections open, a request is still answered quickly: the fastest of three
//    exchanges (connect, request, answer, close) under 50 ms;
//  - out of descriptors with a connection queued, the I/O threads wait rather than spin: the
//    process uses under 100 ms of CPU in 300 ms.
// The server runs in-process with its default limits. Prints each figure beside its goal and
// exits with status 1 when one is missed.
//
// Usage: bench_server_waits   (as root best inside `unshare -n`, after `ip link set lo up`)
#include "http/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool connectExisting(int fd, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

int connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !connectExisting(fd, port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole answer to one request on a connection of its own; empty when none came in 5 s.
std::string exchange(std::uint16_t port, const std::string& request) {
    const int fd = connect(port);
    if (fd < 0)
        return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto deadline = Clock::now() + 5s;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::chrono::microseconds cpuTimeOfProcess() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micro = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return micro(usage.ru_utime) + micro(usage.ru_stime);
}

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool report(const char* what, double figure, double goal) {
    const bool met = figure < goal;
    std::printf("%-52s %8.2f ms   goal < %.0f ms   %s\n", what, figure, goal, met ? "met" : "MISSED");
    return met;
}

} // namespace

int main() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max; // both ends of a thousand connections in this one process
    ::setrlimit(RLIMIT_NOFILE, &limit);

    Http::Server server([](const Http::Request&) { return Http::Response{"text/plain", "x", "", {}}; },
                      "Vestrak");
    server.start(0);
    bool met = true;
    {
        std::vector<int> idle;
        for (int i = 0; i < 1000; ++i)
            idle.push_back(connect(server.port()));
        std::this_thread::sleep_for(200ms); // every one accepted
        auto fastest = Clock::duration::max();
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            if (exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").empty()) {
                std::fprintf(stderr, "no answer\n");
                return 2;
            }
            fastest = std::min(fastest, Clock::now() - start);
        }
        met &= report("request beside 1,000 idle connections (fastest of 3)", milliseconds(fastest), 50);
        for (int fd : idle)
            ::close(fd);
    }
    {
        // The descriptor limit lowered to the lowest free number: the server cannot accept the
        // queued connection until it is raised again.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int lowestFree = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
        ::close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0 || !connectExisting(client, server.port())) {
            std::fprintf(stderr, "cannot use up the descriptors\n");
            return 2;
        }
        const std::string request = "GET / HTTP/1.1\r\n\r\n";
        ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
        const auto before = cpuTimeOfProcess();
        std::this_thread::sleep_for(300ms);
        const auto used = cpuTimeOfProcess() - before;
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ::close(client);
        met &= report("CPU in 300 ms out of descriptors, a connection queued", milliseconds(used), 100);
    }
    return met ? 0 : 1;
}
