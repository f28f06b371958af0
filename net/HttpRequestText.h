#pragma once
// The bytes of a POST and of a proxy's CONNECT, written by hand because the header lines must go
// out in a fixed order. Pure: options in, text out.

#include "net/PostOptions.h"

#include <string>

namespace Net {

// Refuses (HttpClientError) options that cannot go on the wire: a control character in the host,
// path, user agent or proxy host (it could start a header line of its own), a port out of range.
void checkPostOptions(const PostOptions& o, const std::string& userAgent);

// "POST <path> HTTP/1.0" (through a plain proxy the full URL), then exactly the header lines
// Connection, Content-Type, Content-Length, Host, Accept, User-Agent [, Proxy-Authorization] in
// that order, an empty line and the body byte for byte. The proxy's credentials go only into a
// request that goes through a plain proxy.
std::string postRequestText(const PostOptions& o, const std::string& body, const std::string& userAgent,
                            bool throughPlainProxy);

// "CONNECT host:port HTTP/1.0" with Host, User-Agent [, Proxy-Authorization], for a TLS tunnel.
std::string connectRequestText(const PostOptions& o, const std::string& userAgent);

} // namespace Net
