#pragma once
// An XML-RPC array: a list of items that writes itself as an array value.

#include "xmlrpc/RpcList.h"

#include <string>

namespace XmlRpc {

class RpcArray final : public RpcList {
public:
    // The array value text ("<value>" ... "</value>" CR LF).
    std::string getAsXml() const;
    // Appends an item converted from text by its type code (see RpcDataType); codes 6 to 9 add
    // nothing. A text that does not convert raises ConversionError and adds nothing.
    void addParamFromText(RpcDataType type, const std::string& text);
};

} // namespace XmlRpc
