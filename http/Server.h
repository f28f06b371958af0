#pragma once
// The browser endpoint's HTTP layer: one request per connection, answers written byte for byte
// by the wire helpers, nothing but loopback peers served.

#include "core/Exceptions.h"
#include "core/FileDescriptor.h"
#include "http/ServerLimits.h"
#include "http/Wire.h"
#include "peer/NetworkEndpoint.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Http {

using Handler = std::function<Response(const Request&)>;

// Decides whether an accepted loopback connection is served; a refused one is closed without an
// answer. Called on the server's I/O thread, so it must be quick; an exception counts as refusal.
using ConnectionFilter =
    std::function<bool(const Peer::NetworkEndpoint& local, const Peer::NetworkEndpoint& peer)>;

// A fixed pool of two I/O threads serves every connection: accept, read and write never block
// them, and the handler runs there too (on either thread, so it must be thread-safe, and it must
// not wait for anything slow). The process gains those two threads whatever the number of
// connections.
class Server final {
public:
    // serverName: the text of the answers' "Server" line.
    Server(Handler handler, std::string serverName, ServerLimits limits = {});
    ~Server(); // stops and waits for every connection to end
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on all IPv4 addresses and on the IPv6 loopback at port (0: a free one). The port
    // taken on either raises "Could not bind socket. Address and port are already in use." and
    // leaves the server stopped; the IPv6 loopback is left out only where the machine has no
    // IPv6. Does nothing while already listening.
    void start(std::uint16_t port);
    // Stops listening, ends every connection and waits until no handler runs, so it must not be
    // called from inside the handler. Does nothing while not listening.
    void stop();
    bool isListening() const;
    // Runs the I/O threads without listening, for connections accepted elsewhere and handed in
    // with adopt(). stop() ends it as it ends listening. Does nothing while running.
    void startWithoutListening();
    // Serves a connected TCP socket accepted by another process (from any thread): the same
    // loopback check and connection filter as for one accepted here. Closed unserved while the
    // server is stopped.
    void adopt(Core::FileDescriptor connection);
    // Serves every connection handed over on a Unix socket as descriptors (SCM_RIGHTS, see
    // DescriptorPassing.h), each received on an I/O thread and checked as adopt() checks it:
    // no hop through another thread. The socket is closed once it ends (the sender has gone, or
    // it is shut down) or the server stops; one that fails is shut down, so that its other
    // holders learn of it. While stopped, its receiving side is shut down at once, so that the
    // sender's connections are closed rather than queued.
    void receiveHandedOver(Core::FileDescriptor unixSocket);
    // The bound port while listening (useful after start(0)); 0 otherwise.
    std::uint16_t port() const;
    // While listening on IPv4 alone because a program of our own user holds the IPv6 loopback
    // at the port: that user's id (see ListeningSockets).
    std::optional<std::uint32_t> loopbackV6Holder() const;
    // Applies to connections accepted from then on; an empty function serves every loopback peer.
    void setConnectionFilter(ConnectionFilter filter);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Http
