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

void Touch(const RpcResult& result) {
    switch (result.GetDataType()) {
    case RpcDataType::String:
        (void)result.GetString();
        break;
    case RpcDataType::Base64:
        (void)result.GetBase64();
        break;
    case RpcDataType::Struct:
        (void)result.GetStruct()->GetAsXml();
        break;
    case RpcDataType::Array:
        (void)result.GetArray()->GetAsXml();
        break;
    case RpcDataType::Error:
        (void)result.GetErrorMessage();
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    XmlScanner scanner;
    scanner.Load(text);
    scanner.SetNormalize(true);
    while (scanner.Scan()) {
    }

    RpcResponseReader reader;
    reader.FixNulls(size > 0 && (data[0] & 1) != 0);
    for (const std::string& part : {text, text.substr(size / 2)}) {
        try {
            reader.ParseResponse(part);
        } catch (const Exception&) {
            // Conversion, list and fault-struct errors are the reader's documented failures.
        }
        if (RpcResultPtr result = reader.CallResult()) {
            try {
                Touch(*result);
            } catch (const Exception&) {
            }
        }
    }
    return 0;
}
