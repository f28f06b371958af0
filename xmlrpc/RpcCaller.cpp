#include "xmlrpc/RpcCaller.h"

RpcResultPtr RpcCaller::Invoke(const RpcMethodCallPtr& function) {
    if (!function)
        throw XmlRpcError("No method call to invoke");
    RpcResultPtr result = InvokeXml(function->GetRequestXml());
    function->Clear();
    return result;
}

RpcResultPtr RpcCaller::InvokeXml(const std::string& requestXml) {
    ParseResponse(PostRequest(requestXml));
    return CallResult();
}

std::string RpcCaller::PostRequest(const std::string& requestXml) {
    HttpPostOptions options;
    options.Host = ServerHost;
    options.Port = ServerPort;
    options.Path = ServerPath.empty() ? "/" : ServerPath;
    options.UseTls = UseTls;
    if (UseTls) {
        options.TlsRootCertFile = TlsRootCertFile;
        options.TlsCertFile = TlsCertFile;
        options.TlsKeyFile = TlsKeyFile;
    }
    if (!ProxyHost.empty()) {
        options.ProxyBasicAuth = ProxyBasicAuth;
        options.ProxyHost = ProxyHost;
        options.ProxyPort = ProxyPort;
        options.ProxyUser = ProxyUser;
        options.ProxyPassword = ProxyPassword;
    }
    options.ConnectTimeout = ConnectTimeout;
    options.ReadTimeout = ReadTimeout;
    options.CallTimeout = CallTimeout;
    options.MaxResponseBytes = MaxResponseBytes;
    options.Cancellation = Cancellation;
    return HttpPost(options, requestXml);
}
