/*
 * Chains posting and reading: invoke builds the request text, invokeXml posts it and parses the
 * body, and the result comes from the reader's state.
 */
#include "xmlrpc/RpcCaller.h"

namespace XmlRpc {

RpcResultPtr RpcCaller::invoke(const RpcMethodCallPtr& function) {
    if (!function)
        throw XmlRpcError("No method call to invoke");
    RpcResultPtr result = invokeXml(function->getRequestXml());
    function->clear();
    return result;
}

RpcResultPtr RpcCaller::invokeXml(const std::string& requestXml) {
    parseResponse(postRequest(requestXml));
    return callResult();
}

std::string RpcCaller::postRequest(const std::string& requestXml) {
    return Net::post(options, requestXml);
}

} // namespace XmlRpc
