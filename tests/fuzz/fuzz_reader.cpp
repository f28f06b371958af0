// Fuzzes the response reader and the scanner under it. The input is read twice on one reader (the
// whole text, then its second half), so the state carried between responses is fuzzed as well;
// the result is then written back as XML, which walks whatever value the reader built.
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcResponseReader.h"
#include "xmlrpc/RpcStruct.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void touch(const XmlRpc::RpcResult& result) {
    switch (result.getDataType()) {
    case XmlRpc::RpcDataType::String:
        (void)result.getString();
        break;
    case XmlRpc::RpcDataType::Base64:
        (void)result.getBase64();
        break;
    case XmlRpc::RpcDataType::Struct:
        (void)result.getStruct()->getAsXml();
        break;
    case XmlRpc::RpcDataType::Array:
        (void)result.getArray()->getAsXml();
        break;
    case XmlRpc::RpcDataType::Error:
        (void)result.getErrorMessage();
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    XmlRpc::XmlScanner scanner;
    scanner.load(text);
    scanner.setNormalize(true);
    while (scanner.scan()) {
    }

    XmlRpc::RpcResponseReader reader;
    reader.fixNulls(size > 0 && (data[0] & 1) != 0);
    for (const std::string& part : {text, text.substr(size / 2)}) {
        try {
            reader.parseResponse(part);
        } catch (const Core::Exception&) {
            // Conversion, list and fault-struct errors are the reader's documented failures.
        }
        if (XmlRpc::RpcResultPtr result = reader.callResult()) {
            try {
                touch(*result);
            } catch (const Core::Exception&) {
            }
        }
    }
    return 0;
}
