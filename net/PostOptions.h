#pragma once
// Where and how one HTTP POST goes: server, TLS files, proxy, time limits and the answer's size.

#include "net/HttpCancellation.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace Net {

struct PostOptions {
    std::string host;       // server host name or address
    int port = 80;          // server port
    std::string path = "/"; // request path, beginning with "/"

    bool useTls = false;
    std::string tlsRootCertFile; // trusted roots; empty: the system's default store
    std::string tlsCertFile;     // client certificate, optional
    std::string tlsKeyFile;      // client private key, optional; never logged

    std::string proxyHost; // empty: no proxy
    int proxyPort = 0;
    std::string proxyUser;
    std::string proxyPassword; // never logged
    bool proxyBasicAuth = false;

    // A server that accepts and then stays silent must not hold the caller forever.
    // connectTimeout covers the whole connection attempt, the host name's lookup included (a
    // lookup still unanswered then is "Host not found."); readTimeout is the longest silence
    // allowed while the answer (or the TLS handshake) is awaited. By default it is as long as the
    // whole call, since a server may think long before its first byte (a search of a large
    // archive) and the call's deadline bounds the wait anyway. Zero or less: no limit.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(20)};
    std::chrono::milliseconds readTimeout{std::chrono::seconds(120)};
    // The whole call: looking the host up, connecting, sending and reading the whole answer, so
    // that a server that drips its answer cannot hold the caller either. Zero or less: no limit.
    std::chrono::milliseconds callTimeout{std::chrono::seconds(120)};
    // Each piece of an error answer's body is awaited at most this long.
    std::chrono::milliseconds errorBodyTimeout{std::chrono::seconds(2)};
    // Bytes received for the whole answer (header lines, framing and body) beyond which the
    // exchange ends with HttpClientError, so a hostile server cannot exhaust memory.
    std::size_t maxResponseBytes = std::size_t{256} * 1024 * 1024;
    // Shared with whoever may need to end the post early; empty: it runs to its end.
    std::shared_ptr<HttpCancellation> cancellation;
};

} // namespace Net
