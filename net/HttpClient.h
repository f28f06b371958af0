#pragma once
// One HTTP POST on a connection of its own, the transport under the XML-RPC caller.
// Request text in, response body out; every failure is one of the exceptions of
// net/HttpClientErrors.h.

#include "net/HttpCancellation.h"
#include "net/HttpClientErrors.h"
#include "net/PostOptions.h"

#include <string>

namespace Net {

// Sends the request of postRequestText (net/HttpRequestText.h); returns the body of a 2xx answer.
// With TLS the server's certificate is checked against the root file (or the system's store)
// and against Host; through a proxy TLS runs in a CONNECT tunnel, and the proxy credentials
// go only to the proxy. Interim 1xx answers are skipped, redirects are not followed. An answer's
// head is read as ResponseHeadReader reads it. A call that passes callTimeout ends as a connect
// time-out while connecting, as "Read Timeout" after.
std::string post(const PostOptions& options, const std::string& body,
                     const std::string& userAgent = "Mozilla/3.0 (compatible; Indy Library)");

} // namespace Net
