// Placeholder until the client lands.
#include "HttpClient.h"

// The text is "Socket Error # ", the decimal code, a CRLF, then the given text; LastError keeps
// the code.
EIdSocketError::EIdSocketError(int code, const std::string& text)
    : Exception("Socket Error # " + std::to_string(code) + "\r\n" + text), LastError(code) {}

std::string HttpPost(const HttpPostOptions&, const std::string&, const std::string&) {
    throw EIdConnClosedGracefully();
}
