#pragma once
// The result of a call: an item that may also hold a fault (isError, getErrorCode,
// getErrorMessage).

#include "xmlrpc/RpcItem.h"

#include <cstdint>
#include <memory>
#include <string>

namespace XmlRpc {

class RpcResult final : public RpcItem {
public:
    std::int32_t getErrorCode() const;
    std::string getErrorMessage() const;
    void setError(std::int32_t code, const std::string& message);
    // A struct with a "faultCode" member (any letter case) becomes a fault with the integer
    // "faultCode" and the string "faultString"; both are read before anything changes, so a
    // malformed fault struct raises and leaves the result as it was.
    void setStruct(RpcStructPtr value) override;

private:
    std::int32_t errorCode_ = 0;
    std::string errorMessage_;
};

using RpcResultPtr = std::shared_ptr<RpcResult>;

} // namespace XmlRpc
