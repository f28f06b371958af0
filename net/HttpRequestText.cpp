#include "net/HttpRequestText.h"

#include "net/HttpClientErrors.h"
#include "text/Base64.h"

#include <algorithm>
#include <string_view>

namespace {

// Values written into the request head must not be able to start a line of their own.
bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// "host" or "host:port": the port is left out only for plain HTTP on port 80.
std::string Authority(const HttpPostOptions& o) {
    if (!o.UseTls && o.Port == 80)
        return o.Host;
    return o.Host + ":" + std::to_string(o.Port);
}

std::string ProxyAuthorizationLine(const HttpPostOptions& o) {
    return "Proxy-Authorization: Basic " + EncodeBase64NoBreaks(o.ProxyUser + ":" + o.ProxyPassword) + "\r\n";
}

} // namespace

void CheckPostOptions(const HttpPostOptions& o, const std::string& userAgent) {
    auto checkPort = [](int port, const char* what) {
        if (port < 1 || port > 65535)
            throw HttpClientError(std::string("Invalid ") + what + " " + std::to_string(port));
    };
    if (HasControlCharacter(o.Host))
        throw HttpClientError("Invalid character in the server host name");
    if (HasControlCharacter(o.Path))
        throw HttpClientError("Invalid character in the request path");
    if (HasControlCharacter(userAgent))
        throw HttpClientError("Invalid character in the user agent");
    checkPort(o.Port, "server port");
    if (!o.ProxyHost.empty()) {
        if (HasControlCharacter(o.ProxyHost))
            throw HttpClientError("Invalid character in the proxy host name");
        checkPort(o.ProxyPort, "proxy port");
    }
}

std::string PostRequestText(const HttpPostOptions& o, const std::string& body, const std::string& userAgent,
                            bool throughPlainProxy) {
    const std::string path = o.Path.empty() ? "/" : o.Path;
    const std::string target = throughPlainProxy ? "http://" + Authority(o) + path : path;
    // clang-format off
    std::string text = "POST " + target + " HTTP/1.0\r\n"
                       "Connection: Keep-Alive\r\n"
                       "Content-Type: text/xml\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n"
                       "Host: " + Authority(o) + "\r\n"
                       "Accept: */*\r\n"
                       "User-Agent: " + userAgent + "\r\n";
    // clang-format on
    if (throughPlainProxy && o.ProxyBasicAuth)
        text += ProxyAuthorizationLine(o);
    text += "\r\n";
    text += body;
    return text;
}

std::string ConnectRequestText(const HttpPostOptions& o, const std::string& userAgent) {
    const std::string authority = o.Host + ":" + std::to_string(o.Port);
    // clang-format off
    std::string text = "CONNECT " + authority + " HTTP/1.0\r\n"
                       "Host: " + authority + "\r\n"
                       "User-Agent: " + userAgent + "\r\n";
    // clang-format on
    if (o.ProxyBasicAuth)
        text += ProxyAuthorizationLine(o);
    return text + "\r\n";
}
