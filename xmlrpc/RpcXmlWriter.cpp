#include "xmlrpc/RpcXmlWriter.h"

#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcNumberText.h"
#include "xmlrpc/RpcStruct.h"

#include <cmath>
#include <string_view>

namespace {

constexpr std::string_view CrLf = "\r\n";

void AppendDouble(std::string& out, double value) {
    if (!std::isfinite(value))
        throw XmlRpcError("The double " + RpcDoubleToText(value) + " has no XML-RPC text");
    out += RpcDoubleToText(value);
}

// Appends the value entry of an item, without the CR LF that joins entries; false for the types
// that are skipped (Error, None). Nested values start in column 0 whatever the indent.
bool AppendValueEntry(std::string& out, const RpcItem& item, std::string_view indent,
                      std::string_view base64Close) {
    switch (item.GetDataType()) {
    case RpcDataType::Double:
        out.append(indent).append("<value><double>");
        AppendDouble(out, item.GetDouble());
        out.append("</double></value>");
        return true;
    case RpcDataType::Integer:
        out.append(indent).append("<value><int>").append(std::to_string(item.GetInteger()));
        out.append("</int></value>");
        return true;
    case RpcDataType::String:
        out.append(indent).append("<value><string>").append(item.GetEscapedString());
        out.append("</string></value>");
        return true;
    case RpcDataType::Boolean:
        out.append(indent).append(item.GetBoolean() ? "<value><boolean>1</boolean></value>"
                                                    : "<value><boolean>0</boolean></value>");
        return true;
    case RpcDataType::DateTime:
        out.append(indent).append("<value><dateTime.iso8601>").append(DateTimeToIso8601(item.GetDateTime()));
        out.append("</dateTime.iso8601></value>");
        return true;
    case RpcDataType::Base64:
        out.append(indent).append("<value><base64>").append(item.GetEncodedBase64()).append(base64Close);
        return true;
    case RpcDataType::Struct:
        AppendStructXml(*item.GetStruct(), out);
        return true;
    case RpcDataType::Array:
        AppendArrayXml(*item.GetArray(), out);
        return true;
    case RpcDataType::Error:
    case RpcDataType::None:
        return false;
    }
    return false;
}

} // namespace

void AppendArrayXml(const RpcList& array, std::string& out) {
    out.append("<value>\r\n  <array>\r\n    <data>\r\n");
    for (int i = 0, n = array.Count(); i < n; ++i)
        if (AppendValueEntry(out, array.GetItem(i), "      ", "      </base64></value>"))
            out.append(CrLf);
    out.append("  </data>\r\n</array>\r\n</value>\r\n");
}

void AppendStructXml(const RpcStruct& members, std::string& out) {
    out.append("<value>\r\n  <struct>\r\n");
    const std::vector<std::string>& names = members.KeyList();
    for (int i = 0, n = members.Count(); i < n; ++i) {
        out.append("    <member>\r\n");
        const RpcStructItem& item = members.MemberByIndex(i);
        if (item.GetDataType() != RpcDataType::Error && item.GetDataType() != RpcDataType::None) {
            out.append("      <name>").append(names[static_cast<size_t>(i)]).append("</name>\r\n");
            AppendValueEntry(out, item, "      ", "</base64></value>");
            out.append(CrLf);
        }
        out.append("    </member>\r\n");
    }
    out.append("  </struct>\r\n</value>\r\n");
}

void AppendParamsXml(const RpcList& params, std::string& out) {
    out.append("   <params>\r\n\r\n");
    for (int i = 0, n = params.Count(); i < n; ++i) {
        out.append("   <param>\r\n\r\n");
        if (AppendValueEntry(out, params.GetItem(i), "", "</base64></value>"))
            out.append("\r\n\r\n");
        out.append("   </param>\r\n\r\n");
    }
    out.append("   </params>\r\n\r\n");
}
