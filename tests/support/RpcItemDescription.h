/*
 * Renders an XML-RPC item as one line of text, each scalar prefixed with its type name, so a whole
 * result can be compared in one string assertion. Structs and arrays recurse through describe into
 * their members in stored order.
 */
#pragma once
// An XML-RPC item as one line of text, so that whole results compare in one assertion:
// "int:42", "string:abc", "struct{a=int:1,b=array[...]}", "fault:4:text".

#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcDateTime.h"
#include "xmlrpc/RpcItem.h"
#include "xmlrpc/RpcNumberText.h"
#include "xmlrpc/RpcResult.h"
#include "xmlrpc/RpcStruct.h"

#include <string>

inline std::string describe(const XmlRpc::RpcItem& item) {
    switch (item.getDataType()) {
    case XmlRpc::RpcDataType::Double:
        // Uses rpcDoubleToText, the conversion declared in RpcNumberText, so expected texts follow
        // its format rather than std::to_string's.
        return "double:" + XmlRpc::rpcDoubleToText(item.getDouble());
    case XmlRpc::RpcDataType::Integer:
        return "int:" + std::to_string(item.getInteger());
    case XmlRpc::RpcDataType::String:
        return "string:" + item.getString();
    case XmlRpc::RpcDataType::Boolean:
        return std::string("bool:") + (item.getBoolean() ? "1" : "0");
    case XmlRpc::RpcDataType::DateTime:
        return "date:" + XmlRpc::dateTimeToIso8601(item.getDateTime());
    case XmlRpc::RpcDataType::Base64:
        return "base64:" + item.getEncodedBase64();
    // Keys come from keyList by the same index as memberByIndex; every member but the first is
    // preceded by a comma.
    case XmlRpc::RpcDataType::Struct: {
        XmlRpc::RpcStructPtr s = item.getStruct();
        std::string out = "struct{";
        for (int i = 0; i < s->count(); ++i)
            out += (i ? "," : "") + s->keyList()[static_cast<std::size_t>(i)] + "=" +
                   describe(s->memberByIndex(i));
        return out + "}";
    }
    case XmlRpc::RpcDataType::Array: {
        XmlRpc::RpcArrayPtr a = item.getArray();
        std::string out = "array[";
        for (int i = 0; i < a->count(); ++i)
            out += (i ? "," : "") + describe(a->getItem(i));
        return out + "]";
    }
    // An Error item is cast to RpcResult; a dynamic_cast on a reference throws std::bad_cast if
    // the item is not one.
    case XmlRpc::RpcDataType::Error: {
        const auto& result = dynamic_cast<const XmlRpc::RpcResult&>(item);
        return "fault:" + std::to_string(result.getErrorCode()) + ":" + result.getErrorMessage();
    }
    case XmlRpc::RpcDataType::None:
        return "none";
    }
    // Reached only for a value outside the enumerators handled above.
    return "?";
}
