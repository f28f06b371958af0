/*
 * Checks that the options can go on the wire and builds the request text by string concatenation,
 * with one authority rule shared by the POST's target and its Host line. The proxy credentials are
 * base64 encoded into a single header line.
 */
#include "net/HttpRequestText.h"

#include "net/HttpClientErrors.h"
#include "text/Base64.h"

#include <algorithm>
#include <string_view>

namespace Net {

namespace {

// Values written into the request head must not be able to start a line of their own.
bool hasControlCharacter(std::string_view text) {
    // CR and LF are below 0x20, so a value holding them cannot end its header line early; tab and
    // DEL are refused too.
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// "host" or "host:port": the port is left out only for plain HTTP on port 80.
std::string authority(const PostOptions& o) {
    // Example: plain HTTP on port 80 gives "host"; TLS on port 443 gives "host:443".
    if (!o.useTls && o.port == 80)
        return o.host;
    return o.host + ":" + std::to_string(o.port);
}

std::string proxyAuthorizationLine(const PostOptions& o) {
    // The encoding has no line breaks, so the credentials stay on one header line.
    return "Proxy-Authorization: Basic " + Text::encodeBase64NoBreaks(o.proxyUser + ":" + o.proxyPassword) +
           "\r\n";
}

} // namespace

void checkPostOptions(const PostOptions& o, const std::string& userAgent) {
    auto checkPort = [](int port, const char* what) {
        if (port < 1 || port > 65535)
            throw HttpClientError(std::string("Invalid ") + what + " " + std::to_string(port));
    };
    if (hasControlCharacter(o.host))
        throw HttpClientError("Invalid character in the server host name");
    if (hasControlCharacter(o.path))
        throw HttpClientError("Invalid character in the request path");
    if (hasControlCharacter(userAgent))
        throw HttpClientError("Invalid character in the user agent");
    checkPort(o.port, "server port");
    // The proxy port is checked only when a proxy host is set.
    if (!o.proxyHost.empty()) {
        if (hasControlCharacter(o.proxyHost))
            throw HttpClientError("Invalid character in the proxy host name");
        checkPort(o.proxyPort, "proxy port");
    }
}

std::string postRequestText(const PostOptions& o, const std::string& body, const std::string& userAgent,
                            bool throughPlainProxy) {
    // An empty path still gives a valid request target, "/".
    const std::string path = o.path.empty() ? "/" : o.path;
    const std::string target = throughPlainProxy ? "http://" + authority(o) + path : path;
    // clang-format off
    std::string text = "POST " + target + " HTTP/1.0\r\n"
                       "Connection: Keep-Alive\r\n"
                       "Content-Type: text/xml\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n"
                       "Host: " + authority(o) + "\r\n"
                       "Accept: */*\r\n"
                       "User-Agent: " + userAgent + "\r\n";
    // clang-format on
    if (throughPlainProxy && o.proxyBasicAuth)
        text += proxyAuthorizationLine(o);
    // The empty line ends the head; the Content-Length above tells the server how many body bytes
    // follow.
    text += "\r\n";
    text += body;
    return text;
}

std::string connectRequestText(const PostOptions& o, const std::string& userAgent) {
    // CONNECT always names the port, even 443.
    const std::string authority = o.host + ":" + std::to_string(o.port);
    // clang-format off
    std::string text = "CONNECT " + authority + " HTTP/1.0\r\n"
                       "Host: " + authority + "\r\n"
                       "User-Agent: " + userAgent + "\r\n";
    // clang-format on
    if (o.proxyBasicAuth)
        text += proxyAuthorizationLine(o);
    return text + "\r\n";
}

} // namespace Net
