#pragma once
// Posts a method call's request document over HTTP (one connection per call) and reads the answer
// with the response reader it derives from. Transport failures are the HttpClient exceptions and
// pass out unchanged.

#include "net/HttpClient.h"
#include "xmlrpc/RpcMethodCall.h"
#include "xmlrpc/RpcResponseReader.h"

#include <chrono>
#include <string>

class RpcCaller final : public RpcResponseReader {
public:
    std::string ServerHost;
    int ServerPort = 80;
    std::string ProxyHost; // empty: no proxy
    int ProxyPort = 0;
    std::string ProxyUser;
    std::string ProxyPassword; // never logged or shown
    bool UseTls = false;
    std::string TlsRootCertFile;
    std::string TlsCertFile;
    std::string TlsKeyFile; // never logged or shown
    std::string ServerPath; // beginning with "/"; empty posts to "/"
    bool ProxyBasicAuth = false;

    // A server that accepts and then stays silent fails the call with "Read Timeout" after this
    // long without data (by default as long as the whole call); the viewer may legitimately think
    // for minutes before it answers a search of a large archive.
    std::chrono::milliseconds ConnectTimeout = HttpPostOptions{}.ConnectTimeout;
    std::chrono::milliseconds ReadTimeout = HttpPostOptions{}.ReadTimeout;
    // The whole call (connect, send, the whole answer), however the server paces its answer.
    std::chrono::milliseconds CallTimeout = HttpPostOptions{}.CallTimeout;
    // An answer larger than this (head, framing and body) fails the call with HttpClientError,
    // before the reader sees any of it.
    std::size_t MaxResponseBytes = HttpPostOptions{}.MaxResponseBytes;
    // Lets another thread end the call in progress (HttpCancelledError); empty: none can.
    std::shared_ptr<HttpCancellation> Cancellation;

    // Posts the method call's request document and reads the answer. Only after success is the
    // method call cleared; when anything raises, it keeps its name and parameters.
    RpcResultPtr Invoke(const RpcMethodCallPtr& function);
    // Posts a request text and reads the answer.
    RpcResultPtr InvokeXml(const std::string& requestXml);
    // Posts a request text; returns the body of a 2xx answer.
    std::string PostRequest(const std::string& requestXml);
};
