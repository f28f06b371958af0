// Memory the endpoint's server keeps for connections that send a request slowly: resident size of
// this process with the server idle, with 1,000 connections each holding an unfinished chunked
// request (a long chunk extension, an extension at the cap, long trailers), and again after those
// connections are closed. The server runs in-process with its default limits; the clients are
// plain sockets of the same process (their buffers live in the kernel, not in the resident size).
// After the close, what the allocator still has handed out is shown beside the resident size: the
// event loop keeps a small record per socket it has seen for reuse, and pages holding such a
// record stay resident. Goals: at most 4 KiB per waiting connection; after the close at most
// 1 KiB per connection still allocated, and the resident size no higher than while they waited
// (nothing piles up from one round to the next).
//
// Usage: bench_endpoint_memory [connections]
#include "http/Server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::perror("connect");
        std::exit(2);
    }
    return fd;
}

void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return; // refused and closed by the server: what it kept is what counts
        sent += static_cast<std::size_t>(n);
    }
}

// Whether the server has closed the connection (an end of stream or a reset waits to be read).
bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Bytes the allocator has handed out and not had back, in all its arenas.
long allocatedKiB() {
    return static_cast<long>(::mallinfo2().uordblks / 1024);
}

struct Figures {
    long heldKiB = 0;   // resident size while the connections wait, above idle
    long afterKiB = 0;  // resident size after they are closed, above idle
    long allocatedAfterKiB = 0; // allocated and not freed after they are closed, above idle
    int closedEarly = 0; // connections the server refused before they were closed here
};

Figures measure(std::uint16_t port, const std::string& request, int connections, long idleKiB,
                long idleAllocatedKiB) {
    std::vector<int> open;
    for (int i = 0; i < connections; ++i) {
        open.push_back(connect(port));
        sendAll(open.back(), request);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // everything read by the server
    Figures figures;
    figures.heldKiB = residentKiB() - idleKiB;
    for (int fd : open) {
        figures.closedEarly += closedByServer(fd);
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // every close seen by the server
    figures.afterKiB = residentKiB() - idleKiB;
    figures.allocatedAfterKiB = allocatedKiB() - idleAllocatedKiB;
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    Http::Server server([](const Http::Request&) { return Http::Response{"text/plain", "x", "", {}}; },
                      "Vestrak");
    server.start(0);
    const std::uint16_t port = server.port();
    // One ordinary request first, so the threads and their first allocations count as idle.
    sendAll(connect(port), "GET / HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idleKiB = residentKiB();
    const long idleAllocatedKiB = allocatedKiB();

    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string trailers;
    for (int i = 0; trailers.size() < 60000; ++i)
        trailers += "X-T" + std::to_string(i) + ": " + std::string(100, 't') + "\r\n";
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"chunk extension of 60,000 bytes", head + "1;x=" + std::string(60000, 'e')},
        {"chunk extension of 1,000 bytes", head + "1;x=" + std::string(1000, 'e')},
        {"trailers of 60,000 bytes", head + "1\r\na\r\n0\r\n" + trailers},
    };
    std::printf("idle: %ld KiB resident; %d connections per case\n", idleKiB, connections);
    bool met = true;
    for (const auto& c : cases) {
        const Figures f = measure(port, c.request, connections, idleKiB, idleAllocatedKiB);
        const double perConnection = static_cast<double>(f.heldKiB) / connections;
        std::printf("%-34s held %8ld KiB (%6.1f KiB per connection, %d refused), after close %+ld KiB"
                    " (allocated %+ld KiB)\n",
                    c.what, f.heldKiB, perConnection, f.closedEarly, f.afterKiB, f.allocatedAfterKiB);
        met =
            met && perConnection <= 4.0 && f.allocatedAfterKiB <= connections && f.afterKiB <= f.heldKiB + 64;
    }
    std::printf("goals (at most 4 KiB per waiting connection; after close at most 1 KiB per connection"
                " allocated and no growth): %s\n",
                met ? "met" : "MISSED");
    return met ? 0 : 1;
}
