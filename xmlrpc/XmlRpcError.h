#pragma once
// The error of the XML-RPC value model and caller: a getter on an item of another type, a missing
// struct member, a value with no XML-RPC text. It carries the message only.

#include "core/Exceptions.h"

namespace XmlRpc {

class XmlRpcError final : public Core::Exception {
public:
    using Core::Exception::Exception;
};

} // namespace XmlRpc
