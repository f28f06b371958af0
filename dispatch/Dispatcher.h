#pragma once
// Hands each connection of the shared browser port to its user's own program: accepts, checks
// that the peer is on loopback, finds the user id owning the peer's socket, and passes the
// connected descriptor to that user's current registration. It never reads a byte of a
// request; a connection it cannot hand over is closed at once. Two threads accept.

#include "dispatch/RegistrationTable.h"

#include <memory>
#include <vector>

namespace Dispatch {

class Dispatcher final {
public:
    // tcpListeners: the browser port's listening sockets; registrationListener: the Unix socket
    // the programs register on. Both are listening already and stay the caller's to close.
    Dispatcher(std::vector<int> tcpListeners, int registrationListener);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Runs until the process ends. Raises SystemError when the event loop cannot be made.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Dispatch
