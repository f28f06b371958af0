#pragma once
// One HTTP POST on a connection of its own, the transport under the XML-RPC caller.
// Request text in, response body out; every failure is one of the exceptions below.

#include "core/Exceptions.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Lets another thread end the posts that use it at once, for instance when the program shuts
// down while a server is still thinking. A post in progress stops waiting and raises
// HttpCancelledError; a later post raises it before it connects. Cancelling cannot be undone.
class HttpCancellation final {
public:
    void Cancel();
    bool IsCancelled() const;

    // For the post: while one of its steps waits, stop() ends the wait. False (and nothing kept)
    // when cancelled already.
    bool BeginWait(std::function<void()> stop);
    void EndWait();

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> stop_;
};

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
    // allowed while the answer (or the TLS handshake) is awaited. Zero or less: no limit.
    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(20)};
    std::chrono::milliseconds ReadTimeout{std::chrono::seconds(60)};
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

// "Socket Error # %d\r\n%s": host not found (11001), refused (10061), connect time-out (10060),
// any other socket failure with errno and its text.
class SocketError final : public Exception {
public:
    SocketError(int code, const std::string& text);
    int LastError;
};

// The post was ended through its HttpCancellation.
class HttpCancelledError final : public Exception {
public:
    HttpCancelledError() : Exception("Operation cancelled") {}
};

// The server closed the connection before a status line arrived.
class ConnectionClosedError final : public Exception {
public:
    ConnectionClosedError() : Exception("Connection Closed Gracefully.") {}
};

// No data within the read time-out ("Read Timeout").
class ReadTimeoutError final : public Exception {
public:
    ReadTimeoutError() : Exception("Read Timeout") {}
};

// A status outside 200..299; the message is the status line as received.
class HttpStatusError final : public Exception {
public:
    HttpStatusError(const std::string& statusLine, int code, std::string body)
        : Exception(statusLine), ErrorCode(code), ErrorMessage(std::move(body)) {}
    int ErrorCode;
    std::string ErrorMessage; // the answer's body
};

// Failures outside the socket and protocol table: options that cannot go on the wire (a line
// break in the host, a port out of range), a TLS file that does not load, a failed TLS
// handshake or certificate check, an answer that is not HTTP, an answer beyond
// MaxResponseBytes. The message never holds the proxy password or the key file's name.
class HttpClientError final : public Exception {
public:
    using Exception::Exception;
};

// Sends "POST <path> HTTP/1.0" (or the full URL through a proxy) with exactly the header lines
// Connection, Content-Type, Content-Length, Host, Accept, User-Agent [, Proxy-Authorization]
// in that order, then the body byte for byte; returns the body of a 2xx answer.
// With TLS the server's certificate is checked against the root file (or the system's store)
// and against Host; through a proxy TLS runs in a CONNECT tunnel, and the proxy credentials
// go only to the proxy. Interim 1xx answers are skipped, redirects are not followed. An answer's
// head is read as tolerant HTTP/1.x clients read it: lines may end in LF alone, the version may
// be in lower case ("http/1.1"), the status line may lack its reason phrase ("HTTP/1.1 200"),
// and blanks between a header's name and its colon are dropped. A call that passes CallTimeout
// ends as a connect time-out while connecting, as "Read Timeout" after.
std::string HttpPost(const HttpPostOptions& options, const std::string& body,
                     const std::string& userAgent = "Mozilla/3.0 (compatible; Indy Library)");
