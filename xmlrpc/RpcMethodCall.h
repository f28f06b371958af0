#pragma once
// A method call: name, parameters and, for a fault answer, fault code and text.

#include "xmlrpc/RpcList.h"

#include <cstdint>
#include <memory>
#include <string>

namespace XmlRpc {

class RpcMethodCall final : public RpcList {
public:
    std::string getRequestXml() const;
    // The fault document when the fault code is greater than 0.
    std::string getResponseXml() const;
    std::string getFaultXml() const;
    std::string methodName() const;
    void methodName(const std::string& name);
    // The parameters, the method name and the fault code; the fault text stays.
    void clear() override;
    void setError(std::int32_t code, const std::string& message);

private:
    std::string methodName_;
    std::int32_t faultCode_ = 0;
    std::string faultText_;
};

using RpcMethodCallPtr = std::shared_ptr<RpcMethodCall>;

} // namespace XmlRpc
