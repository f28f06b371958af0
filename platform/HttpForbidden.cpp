/*
 * Builds the fixed 403 answer as one string, ending the head with the Server value kServerName
 * from HttpServer.h.
 */
#include "HttpForbidden.h"

#include "HttpServer.h"

std::string FormatForbiddenAnswer() {
    return std::string("HTTP/1.1 403 Forbidden\r\n"
                       "Connection: close\r\n"
                       "Content-Type: text/html\r\n"
                       "Content-Length: 0\r\n"
                       "Server: ") +
           kServerName + "\r\n\r\n";
}
