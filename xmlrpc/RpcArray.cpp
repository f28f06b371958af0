/*
 * Writes an array through the shared XML writer and fills it from typed text, as the response
 * reader does.
 */
#include "xmlrpc/RpcArray.h"

#include "xmlrpc/RpcNumberText.h"
#include "xmlrpc/RpcXmlWriter.h"

namespace XmlRpc {

std::string RpcArray::getAsXml() const {
    std::string out;
    appendArrayXml(*this, out);
    return out;
}

// Each conversion runs before the item is appended, so a raising conversion leaves the array
// unchanged. Base64 text is stored as it arrives, already encoded.
void RpcArray::addParamFromText(RpcDataType type, const std::string& text) {
    switch (type) {
    case RpcDataType::Double:
        addParamDouble(textToRpcDouble(text));
        break;
    case RpcDataType::Integer:
        addParamInteger(textToRpcInteger(text));
        break;
    case RpcDataType::String:
        addParamString(text);
        break;
    case RpcDataType::Boolean:
        addParamBoolean(textToRpcBoolean(text));
        break;
    case RpcDataType::DateTime:
        addParamDateTime(iso8601ToDateTime(text));
        break;
    case RpcDataType::Base64:
        addParamEncodedBase64(text);
        break;
    default:
        break; // structs, arrays, faults and "no value" have no text form
    }
}

} // namespace XmlRpc
