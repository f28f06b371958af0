#pragma once
// Where and how one HTTP POST goes: server, TLS files, proxy, time limits and the answer's size.

#include "net/HttpCancellation.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

struct HttpPostOptions {
    std::string Host;       // server host name or address
    int Port = 80;          // server port
    std::string Path = "/"; // request path, beginning with "/"

    bool UseTls = false;
    std::string TlsRootCertFile; // trusted roots; empty: the system's default store
    std::string TlsCertFile;     // client certificate, optional
    std::string TlsKeyFile;      // client private key, optional; never logged

    std::string ProxyHost; // empty: no proxy
    int ProxyPort = 0;
    std::string ProxyUser;
    std::string ProxyPassword; // never logged
    bool ProxyBasicAuth = false;

    // A server that accepts and then stays silent must not hold the caller forever.
    // ConnectTimeout covers the whole connection attempt, the host name's lookup included (a
    // lookup still unanswered then is "Host not found."); ReadTimeout is the longest silence
    // allowed while the answer (or the TLS handshake) is awaited. By default it is as long as the
    // whole call, since a server may think long before its first byte (a search of a large
    // archive) and the call's deadline bounds the wait anyway. Zero or less: no limit.
    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(20)};
    std::chrono::milliseconds ReadTimeout{std::chrono::seconds(120)};
    // The whole call: looking the host up, connecting, sending and reading the whole answer, so
    // that a server that drips its answer cannot hold the caller either. Zero or less: no limit.
    std::chrono::milliseconds CallTimeout{std::chrono::seconds(120)};
    // Each piece of an error answer's body is awaited at most this long.
    std::chrono::milliseconds ErrorBodyTimeout{std::chrono::seconds(2)};
    // Bytes received for the whole answer (header lines, framing and body) beyond which the
    // exchange ends with HttpClientError, so a hostile server cannot exhaust memory.
    std::size_t MaxResponseBytes = std::size_t{256} * 1024 * 1024;
    // Shared with whoever may need to end the post early; empty: it runs to its end.
    std::shared_ptr<HttpCancellation> Cancellation;
};
