/*
 * Builds two errors' shown messages: a socket error's code and text on two lines, and a status
 * error's status line made printable.
 */
#include "net/HttpClientErrors.h"

#include "text/PeerText.h"

#include <utility>

namespace Net {

SocketError::SocketError(int code, const std::string& text)
    : Core::Exception("Socket Error # " + std::to_string(code) + "\r\n" + text), lastError(code) {}

HttpStatusError::HttpStatusError(const std::string& statusLine, int status, std::string body)
    : Core::Exception(Text::peerText(statusLine)), status_(status), body_(std::move(body)) {}

} // namespace Net
