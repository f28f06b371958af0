#pragma once
// The XML text of values as the documents carry it: arrays, structs and parameter lists, nested
// values included. Used by RpcArray, RpcStruct and RpcMethodCall; appends to out. A double that
// is not finite raises XmlRpcError; faults and items with no value are left out.

#include <string>

namespace XmlRpc {

class RpcList;
class RpcStruct;

// "<value>" CR LF "  <array>" ... "</value>" CR LF.
void appendArrayXml(const RpcList& array, std::string& out);
// "<value>" CR LF "  <struct>" ... "</value>" CR LF.
void appendStructXml(const RpcStruct& members, std::string& out);
// "   <params>" ... "   </params>" with one "   <param>" per item.
void appendParamsXml(const RpcList& params, std::string& out);

} // namespace XmlRpc
