// vestrak-dispatch: owns the browser port on a machine that several users share and hands each
// connection to its own user's Vestrak. Started by the service manager with its sockets (socket
// activation): the TCP listeners named "http", the registration socket named "registration"
// (a Unix socket is taken as the registration socket, a TCP one as a listener, where unnamed).
#include "dispatch/Dispatcher.h"
#include "net/ActivationSockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {
// As the endpoint does when it listens itself: a connection is handed over once its request has
// begun to arrive, or after this many seconds all the same.
constexpr int kSecondsToWaitForData = 1;

int SocketOption(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0)
        return -1;
    return value;
}

// Many registrations and connections in flight may pass the usual soft limit of 1,024.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int Fail(const std::string& message) {
    std::cerr << "vestrak-dispatch: " << message << std::endl;
    return 1;
}
} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string option = argv[1];
        if (option == "--version") {
            std::cout << "vestrak-dispatch " VESTRAK_VERSION << std::endl;
            return 0;
        }
        std::cout << "Usage: vestrak-dispatch\n"
                     "Started by systemd with vestrak-dispatch.socket: hands each connection to port 3000\n"
                     "to the Vestrak of the user it comes from.\n";
        return option == "--help" ? 0 : 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<int> tcpListeners;
    int registrationListener = -1;
    for (const ActivationSocket& socket : TakeActivationSockets()) {
        if (SocketOption(socket.Fd, SO_TYPE) != SOCK_STREAM || SocketOption(socket.Fd, SO_ACCEPTCONN) != 1)
            return Fail("descriptor " + std::to_string(socket.Fd) + " (" + socket.Name +
                        ") is not a listening stream socket");
        // The service manager hands them over blocking; one loop serves them all.
        const int flags = ::fcntl(socket.Fd, F_GETFL);
        if (flags < 0 || ::fcntl(socket.Fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return Fail("descriptor " + std::to_string(socket.Fd) + " cannot be made non-blocking");
        const int domain = SocketOption(socket.Fd, SO_DOMAIN);
        const bool registration =
            socket.Name == "registration" || (socket.Name != "http" && domain == AF_UNIX);
        if (registration != (domain == AF_UNIX))
            return Fail("descriptor " + std::to_string(socket.Fd) + " named " + socket.Name +
                        " is of the wrong kind");
        if (registration) {
            if (registrationListener >= 0)
                return Fail("more than one registration socket");
            registrationListener = socket.Fd;
        } else {
            ::setsockopt(socket.Fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &kSecondsToWaitForData,
                         sizeof kSecondsToWaitForData);
            tcpListeners.push_back(socket.Fd);
        }
    }
    if (registrationListener < 0 || tcpListeners.empty())
        return Fail("needs the listening sockets of vestrak-dispatch.socket (socket activation): "
                    "at least one TCP listener and the registration socket");
    RaiseDescriptorLimit();
    try {
        Dispatcher dispatcher(std::move(tcpListeners), registrationListener);
        std::cerr << "vestrak-dispatch: handing over connections" << std::endl;
        dispatcher.run();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    return 0;
}
