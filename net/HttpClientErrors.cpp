#include "net/HttpClientErrors.h"

#include "net/PeerText.h"

#include <utility>

SocketError::SocketError(int code, const std::string& text)
    : Exception("Socket Error # " + std::to_string(code) + "\r\n" + text), LastError(code) {}

HttpStatusError::HttpStatusError(const std::string& statusLine, int status, std::string body)
    : Exception(PeerText(statusLine)), status_(status), body_(std::move(body)) {}
