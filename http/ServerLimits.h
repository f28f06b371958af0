#pragma once
// What keeps a hostile or broken client from exhausting the endpoint's server.

#include <chrono>
#include <cstddef>

namespace Http {

// A connection is closed without an answer when its head or body is longer than allowed, when
// everything it sent for its request (head, body, chunk framing and extensions, trailers) passes
// maxRequestBytes, when one chunk's extensions or the trailer section pass their own cap, when it
// sends nothing for idleTimeout, or when its request is not complete requestTimeout after the
// connection was accepted. Beyond maxConnections open connections, each new one closes the
// connection that has been waiting longest for data. A connection is accepted when its first
// bytes arrive, or after a second of silence (the system holds it until then).
struct ServerLimits {
    std::size_t maxHeaderBytes = 8 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
    std::size_t maxRequestBytes = 72 * 1024;
    // The extensions of one chunk (";name=value..." after its size) and the trailer section: both
    // must wait whole in memory before they can be read, so they are kept small.
    std::size_t maxChunkExtensionBytes = 1024;
    std::size_t maxTrailerBytes = 1024;
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    std::size_t maxConnections = 1024;
};

} // namespace Http
