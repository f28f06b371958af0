// vestrak-dispatch: owns the browser port on a machine that several users share and hands each
// connection to its own user's Vestrak. Started by the service manager with its sockets (socket
// activation): the TCP listeners named "http", the registration socket named "registration"
// (a Unix socket is taken as the registration socket, a TCP one as a listener, where unnamed).
#include "dispatch/Dispatcher.h"
#include "http/ActivationSockets.h"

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

int socketOption(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0)
        return -1;
    return value;
}

// Many registrations and connections in flight may pass the usual soft limit of 1,024.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int fail(const std::string& message) {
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
    for (const Http::ActivationSocket& socket : Http::takeActivationSockets()) {
        if (socketOption(socket.fd, SO_TYPE) != SOCK_STREAM || socketOption(socket.fd, SO_ACCEPTCONN) != 1)
            return fail("descriptor " + std::to_string(socket.fd) + " (" + socket.name +
                        ") is not a listening stream socket");
        // The service manager hands them over blocking; one loop serves them all.
        const int flags = ::fcntl(socket.fd, F_GETFL);
        if (flags < 0 || ::fcntl(socket.fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return fail("descriptor " + std::to_string(socket.fd) + " cannot be made non-blocking");
        const int domain = socketOption(socket.fd, SO_DOMAIN);
        const bool registration =
            socket.name == "registration" || (socket.name != "http" && domain == AF_UNIX);
        if (registration != (domain == AF_UNIX))
            return fail("descriptor " + std::to_string(socket.fd) + " named " + socket.name +
                        " is of the wrong kind");
        if (registration) {
            if (registrationListener >= 0)
                return fail("more than one registration socket");
            registrationListener = socket.fd;
        } else {
            ::setsockopt(socket.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &kSecondsToWaitForData,
                         sizeof kSecondsToWaitForData);
            tcpListeners.push_back(socket.fd);
        }
    }
    if (registrationListener < 0 || tcpListeners.empty())
        return fail("needs the listening sockets of vestrak-dispatch.socket (socket activation): "
                    "at least one TCP listener and the registration socket");
    raiseDescriptorLimit();
    try {
        Dispatch::Dispatcher dispatcher(std::move(tcpListeners), registrationListener);
        std::cerr << "vestrak-dispatch: handing over connections" << std::endl;
        dispatcher.run();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}
