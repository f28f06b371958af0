/*
 * Adds fault handling to an item: the fault code and text sit beside the item's data and are
 * readable only while the item holds the Error type, which setError sets and which setStruct sets
 * for fault structs.
 */
#include "xmlrpc/RpcResult.h"

#include "xmlrpc/RequireReference.h"
#include "xmlrpc/RpcStruct.h"

namespace XmlRpc {

std::int32_t RpcResult::getErrorCode() const {
    require(RpcDataType::Error, "Item is not an error type");
    return errorCode_;
}

std::string RpcResult::getErrorMessage() const {
    require(RpcDataType::Error, "Item is not an error type");
    return errorMessage_;
}

void RpcResult::setError(std::int32_t code, const std::string& message) {
    std::string text = message;
    reset(RpcDataType::Error);
    errorCode_ = code;
    errorMessage_ = std::move(text);
}

void RpcResult::setStruct(RpcStructPtr value) {
    requireReference(value, "SetStruct");
    if (value->hasMember("faultCode")) {
        // memberByName raises XmlRpcError when the struct has faultCode but no faultString.
        const std::string text = value->memberByName("faultString").getString();
        const std::int32_t code = value->memberByName("faultCode").getInteger();
        setError(code, text);
        return;
    }
    RpcItem::setStruct(std::move(value));
}

} // namespace XmlRpc
