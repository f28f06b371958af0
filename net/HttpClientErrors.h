#pragma once
// The failures of an HTTP post; every one carries the message that is shown for it.

#include "core/Exceptions.h"

#include <string>

namespace Net {

// "Socket Error # %d\r\n%s": host not found (11001), refused (10061), connect time-out (10060),
// any other socket failure with errno and its text.
class SocketError final : public Core::Exception {
public:
    SocketError(int code, const std::string& text);
    int lastError;
};

// The post was ended through its HttpCancellation.
class HttpCancelledError final : public Core::Exception {
public:
    HttpCancelledError() : Core::Exception("Operation cancelled") {}
};

// The server closed the connection before a status line arrived.
class ConnectionClosedError final : public Core::Exception {
public:
    ConnectionClosedError() : Core::Exception("Connection Closed Gracefully.") {}
};

// No data within the read time-out ("Read Timeout").
class ReadTimeoutError final : public Core::Exception {
public:
    ReadTimeoutError() : Core::Exception("Read Timeout") {}
};

// A status outside 200..299. The message is the status line as received, cut and made printable
// (see peerText), since it is shown to the user; body() is what came of the answer's body.
class HttpStatusError final : public Core::Exception {
public:
    HttpStatusError(const std::string& statusLine, int status, std::string body);
    int status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    int status_;
    std::string body_;
};

// Failures outside the socket and protocol table: options that cannot go on the wire (a line
// break in the host, a port out of range), a TLS file that does not load, a failed TLS
// handshake or certificate check, an answer that is not HTTP, an answer beyond
// maxResponseBytes. The message never holds the proxy password or the key file's name.
class HttpClientError final : public Core::Exception {
public:
    using Core::Exception::Exception;
};

} // namespace Net
