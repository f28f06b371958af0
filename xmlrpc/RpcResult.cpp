#include "xmlrpc/RpcResult.h"

#include "xmlrpc/RequireReference.h"
#include "xmlrpc/RpcStruct.h"

std::int32_t RpcResult::GetErrorCode() const {
    Require(RpcDataType::Error, "Item is not an error type");
    return errorCode_;
}

std::string RpcResult::GetErrorMessage() const {
    Require(RpcDataType::Error, "Item is not an error type");
    return errorMessage_;
}

void RpcResult::SetError(std::int32_t code, const std::string& message) {
    std::string text = message;
    Reset(RpcDataType::Error);
    errorCode_ = code;
    errorMessage_ = std::move(text);
}

void RpcResult::SetStruct(RpcStructPtr value) {
    RequireReference(value, "SetStruct");
    if (value->HasMember("faultCode")) {
        const std::string text = value->MemberByName("faultString").GetString();
        const std::int32_t code = value->MemberByName("faultCode").GetInteger();
        SetError(code, text);
        return;
    }
    RpcItem::SetStruct(std::move(value));
}
