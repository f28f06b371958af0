#pragma once
// What keeps a hostile or broken client from exhausting the endpoint's server.

#include <chrono>
#include <cstddef>

// A connection is closed without an answer when its head or body is longer than allowed, when
// everything it sent for its request (head, body, chunk framing and extensions, trailers) passes
// MaxRequestBytes, when one chunk's extensions or the trailer section pass their own cap, when it
// sends nothing for IdleTimeout, or when its request is not complete RequestTimeout after the
// connection was accepted. Beyond MaxConnections open connections, each new one closes the
// connection that has been waiting longest for data. A connection is accepted when its first
// bytes arrive, or after a second of silence (the system holds it until then).
struct HttpServerLimits {
    std::size_t MaxHeaderBytes = 8 * 1024;
    std::size_t MaxBodyBytes = 64 * 1024;
    std::size_t MaxRequestBytes = 72 * 1024;
    // The extensions of one chunk (";name=value..." after its size) and the trailer section: both
    // must wait whole in memory before they can be read, so they are kept small.
    std::size_t MaxChunkExtensionBytes = 1024;
    std::size_t MaxTrailerBytes = 1024;
    std::chrono::milliseconds IdleTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds RequestTimeout{std::chrono::seconds(30)};
    std::size_t MaxConnections = 1024;
};
