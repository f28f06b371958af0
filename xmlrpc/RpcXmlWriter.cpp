/*
 * Writes lists, structs and parameter lists as XML-RPC value text with CR LF line ends.
 * appendValueEntry writes one item by its type and recurses into appendStructXml and
 * appendArrayXml, so a nested value is written in full inside its parent's entry. Numbers go
 * through std::to_string and rpcDoubleToText.
 */
#include "xmlrpc/RpcXmlWriter.h"

#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcNumberText.h"
#include "xmlrpc/RpcStruct.h"

#include <cmath>
#include <string_view>

namespace XmlRpc {

namespace {

constexpr std::string_view crLf = "\r\n";

void appendDouble(std::string& out, double value) {
    // NaN and infinities raise XmlRpcError before anything is appended, with "nan", "inf" or
    // "-inf" in the message.
    if (!std::isfinite(value))
        throw XmlRpcError("The double " + rpcDoubleToText(value) + " has no XML-RPC text");
    out += rpcDoubleToText(value);
}

// Appends the value entry of an item, without the CR LF that joins entries; false for the types
// that are skipped (Error, None). Nested values start in column 0 whatever the indent.
bool appendValueEntry(std::string& out, const RpcItem& item, std::string_view indent,
                      std::string_view base64Close) {
    switch (item.getDataType()) {
    case RpcDataType::Double:
        out.append(indent).append("<value><double>");
        appendDouble(out, item.getDouble());
        out.append("</double></value>");
        return true;
    case RpcDataType::Integer:
        out.append(indent).append("<value><int>").append(std::to_string(item.getInteger()));
        out.append("</int></value>");
        return true;
    case RpcDataType::String:
        out.append(indent).append("<value><string>").append(item.getEscapedString());
        out.append("</string></value>");
        return true;
    case RpcDataType::Boolean:
        // Booleans are written as 1 or 0, which textToRpcBoolean reads back as numbers.
        out.append(indent).append(item.getBoolean() ? "<value><boolean>1</boolean></value>"
                                                    : "<value><boolean>0</boolean></value>");
        return true;
    case RpcDataType::DateTime:
        out.append(indent).append("<value><dateTime.iso8601>").append(dateTimeToIso8601(item.getDateTime()));
        out.append("</dateTime.iso8601></value>");
        return true;
    case RpcDataType::Base64:
        out.append(indent).append("<value><base64>").append(item.getEncodedBase64()).append(base64Close);
        return true;
    case RpcDataType::Struct:
        // Nested containers ignore indent and base64Close and end with their own CR LF, so the
        // caller's CR LF after them leaves an empty line.
        appendStructXml(*item.getStruct(), out);
        return true;
    case RpcDataType::Array:
        appendArrayXml(*item.getArray(), out);
        return true;
    case RpcDataType::Error:
    case RpcDataType::None:
        return false;
    }
    return false;
}

} // namespace

void appendArrayXml(const RpcList& array, std::string& out) {
    // Array opens two spaces in, data four, and each item six.
    out.append("<value>\r\n  <array>\r\n    <data>\r\n");
    for (int i = 0, n = array.count(); i < n; ++i)
        if (appendValueEntry(out, array.getItem(i), "      ", "      </base64></value>"))
            out.append(crLf);
    out.append("  </data>\r\n</array>\r\n</value>\r\n");
}

void appendStructXml(const RpcStruct& members, std::string& out) {
    out.append("<value>\r\n  <struct>\r\n");
    const std::vector<std::string>& names = members.keyList();
    for (int i = 0, n = members.count(); i < n; ++i) {
        out.append("    <member>\r\n");
        const RpcStructItem& item = members.memberByIndex(i);
        // A member of such a type still writes an empty member element, with neither name nor
        // value.
        if (item.getDataType() != RpcDataType::Error && item.getDataType() != RpcDataType::None) {
            out.append("      <name>").append(names[static_cast<size_t>(i)]).append("</name>\r\n");
            appendValueEntry(out, item, "      ", "</base64></value>");
            out.append(crLf);
        }
        out.append("    </member>\r\n");
    }
    out.append("  </struct>\r\n</value>\r\n");
}

void appendParamsXml(const RpcList& params, std::string& out) {
    out.append("   <params>\r\n\r\n");
    for (int i = 0, n = params.count(); i < n; ++i) {
        out.append("   <param>\r\n\r\n");
        // Parameters use no indent. A skipped item leaves an empty param element.
        if (appendValueEntry(out, params.getItem(i), "", "</base64></value>"))
            out.append("\r\n\r\n");
        out.append("   </param>\r\n\r\n");
    }
    out.append("   </params>\r\n\r\n");
}

} // namespace XmlRpc
