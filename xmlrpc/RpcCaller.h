#pragma once
// Posts a method call's request document over HTTP (one connection per call) and reads the answer
// with the response reader it derives from. Transport failures are the HttpClient exceptions and
// pass out unchanged.

#include "net/HttpClient.h"
#include "xmlrpc/RpcMethodCall.h"
#include "xmlrpc/RpcResponseReader.h"

#include <string>

namespace XmlRpc {

class RpcCaller final : public RpcResponseReader {
public:
    // Where and how every call goes: server, path, TLS, proxy, time limits, the answer's size
    // and the cancellation; handed to httpPost as it stands.
    Net::PostOptions options;

    // Posts the method call's request document and reads the answer. Only after success is the
    // method call cleared; when anything raises, it keeps its name and parameters.
    RpcResultPtr invoke(const RpcMethodCallPtr& function);
    // Posts a request text and reads the answer.
    RpcResultPtr invokeXml(const std::string& requestXml);
    // Posts a request text; returns the body of a 2xx answer.
    std::string postRequest(const std::string& requestXml);
};

} // namespace XmlRpc
