#pragma once
// The endpoint's answer to a request that it refuses to serve.

#include <string>

// "403 Forbidden" with an empty body and the header lines of the 500 answer: Connection,
// Content-Type text/html, Content-Length 0, Server. The same bytes serve GET, POST and HEAD.
std::string FormatForbiddenAnswer();
