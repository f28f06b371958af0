#pragma once
// The TLS settings of a post: at least TLS 1.2, the server checked against the root file (or the
// system's store), the client certificate and key when given.

#include "net/PostOptions.h"

#include <boost/asio/ssl/context.hpp>

namespace Net {

// Raises HttpClientError naming the file (never the key file) and the reason when a file does
// not load, and when the key does not match the certificate.
boost::asio::ssl::context makeTlsClientContext(const PostOptions& o);

} // namespace Net
