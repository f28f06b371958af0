#include "xmlrpc/RpcArray.h"

#include "xmlrpc/RpcNumberText.h"
#include "xmlrpc/RpcXmlWriter.h"

std::string RpcArray::GetAsXml() const {
    std::string out;
    AppendArrayXml(*this, out);
    return out;
}

void RpcArray::AddParamFromText(RpcDataType type, const std::string& text) {
    switch (type) {
    case RpcDataType::Double:
        AddParamDouble(TextToRpcDouble(text));
        break;
    case RpcDataType::Integer:
        AddParamInteger(TextToRpcInteger(text));
        break;
    case RpcDataType::String:
        AddParamString(text);
        break;
    case RpcDataType::Boolean:
        AddParamBoolean(TextToRpcBoolean(text));
        break;
    case RpcDataType::DateTime:
        AddParamDateTime(Iso8601ToDateTime(text));
        break;
    case RpcDataType::Base64:
        AddParamEncodedBase64(text);
        break;
    default:
        break; // structs, arrays, faults and "no value" have no text form
    }
}
