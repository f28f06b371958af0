#pragma once
// Keeps this process registered with the connection dispatcher of a shared port: a connection
// to the dispatcher's Unix socket is the registration (the dispatcher takes the user id from the
// socket, never from anything said on it), and every connection the dispatcher accepts for this
// user arrives on it as a descriptor. Those are received by whoever takes the registration's
// second descriptor (the server's I/O threads), not here: a thread of its own only connects,
// watches for the dispatcher going, and connects again every short while until it is back.

#include "core/FileDescriptor.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Http {

class DispatcherRegistration final {
public:
    // Called on the registration's thread with a second descriptor of every new registration
    // (the same socket): the connections handed over arrive on it, to be received with
    // receiveDescriptors until it ends. The registration shuts it down when it unregisters, and
    // learns of the dispatcher's going by itself. Must not block.
    using Registered = std::function<void(Core::FileDescriptor registration)>;
    // Called on the registration's thread, once, when the dispatcher's socket has been missing
    // for a while (kGoneAfter): the dispatcher was taken off this machine (its socket unit
    // stopped), not restarted, which keeps the socket. The registration then stops trying; the
    // holder decides what to do instead (listen itself). Must not block.
    using Gone = std::function<void()>;
    static constexpr std::chrono::milliseconds kGoneAfter{3000};

    // socketPath: the dispatcher's socket; trustedUserId: who must have made it (the service
    // manager, root), both the socket and its folder.
    DispatcherRegistration(std::string socketPath, std::uint32_t trustedUserId, Registered registered,
                           Gone gone = {});
    ~DispatcherRegistration(); // unregisters
    DispatcherRegistration(const DispatcherRegistration&) = delete;
    DispatcherRegistration& operator=(const DispatcherRegistration&) = delete;

    // Registers, now or as soon as the dispatcher takes it; returns at once. Raises SystemError
    // when the thread cannot be made. Does nothing while started.
    void start();
    // Unregisters: shuts the registration down, so that the dispatcher sends nothing more and
    // the holder of its second descriptor stops receiving. Does nothing while stopped.
    void stop();
    // True while a connection to the dispatcher is open.
    bool isRegistered() const;
    // True between start() and stop(), also while waiting for the dispatcher and after Gone.
    bool isStarted() const;

    // Why connections may not be taken from socketPath, or empty when they may: the socket must
    // be one, and it and its folder must belong to trustedUserId, the folder writable by nobody
    // else, so that no other user can put a socket of theirs in its place. Empty also when the
    // path does not exist (nothing to trust yet).
    static std::string untrustedReason(const std::string& socketPath, std::uint32_t trustedUserId);
    // Whether something exists at socketPath (a dispatcher has been set up on this machine).
    static bool socketExists(const std::string& socketPath);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Http
