// The machine's ceiling for the endpoint benchmark: the least a server can do per connection on
// two threads (accept, read the request head, write the fixed answer, close) with epoll, nothing
// else. Serves the bytes given in a file on 127.0.0.1:<port> until killed.
//
//   bench_epoll_answerer PORT ANSWER_FILE
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

std::string g_answer;

int listen(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("bind/listen");
        std::exit(2);
    }
    return fd;
}

// One thread: its own listening socket (the kernel spreads connections over the two), its own
// epoll set. A connection whose request is there at once is answered without touching epoll.
void serve(int port) {
    const int listener = listen(port);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::unordered_map<int, std::string> heads;
    const auto answerIfComplete = [&](int fd) {
        std::string& head = heads[fd];
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                head.append(buffer, static_cast<std::size_t>(n));
                if (head.find("\r\n\r\n") != std::string::npos)
                    break;
                continue;
            }
            if (n < 0 && errno == EAGAIN)
                return false;
            heads.erase(fd);
            ::close(fd);
            return true;
        }
        [[maybe_unused]] ssize_t sent = ::send(fd, g_answer.data(), g_answer.size(), MSG_NOSIGNAL);
        heads.erase(fd);
        ::close(fd);
        return true;
    };
    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd != listener) {
                answerIfComplete(fd);
                continue;
            }
            for (;;) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0)
                    break;
                if (!answerIfComplete(client)) {
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLRDHUP;
                    cev.data.fd = client;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, client, &cev);
                }
            }
        }
    }
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT ANSWER_FILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    g_answer.assign(std::istreambuf_iterator<char>(in), {});
    if (g_answer.empty()) {
        std::fprintf(stderr, "%s: no answer in %s\n", argv[0], argv[2]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    std::thread other(serve, port);
    serve(port);
    other.join();
}
