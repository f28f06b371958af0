/*
 * Reads an XML-RPC response as a flat series of start tags, end tags and character data, and posts
 * requests over HTTP. ParseResponse turns blank and non-XML texts into faults 600 and 601, then
 * hands each scanner event to StartTag, CharData or EndTag. StartTag records the current tag and
 * pushes struct or array containers onto a stack. CharData converts text into a typed value and
 * stores it in the innermost container, or in the result when none is open. EndTag closes
 * containers through CloseContainer, and struct member names wait last in, first out until a value
 * or a closed container takes them. RpcCaller copies its fields into HTTP options, posts, and
 * parses the body.
 */
#include "XmlRpcClient.h"

#include <string_view>

namespace {

constexpr const char* EmptyResponseText = "The xml-rpc server returned a empty response";
constexpr const char* InvalidPayloadText = "Invalid payload received from xml-rpc server";

// Whitespace and control characters, as trimming sees them.
bool IsBlankByte(char c) {
    // The comparison is unsigned, so bytes from 0x80 up are never blank, while every byte from 0
    // through the space is.
    return static_cast<unsigned char>(c) <= ' ';
}

// An empty string counts as blank, so an empty body gets fault 600.
bool IsBlank(std::string_view s) {
    for (char c : s)
        if (!IsBlankByte(c))
            return false;
    return true;
}

// Element names compare trimmed, with a to z in upper case.
std::string TagKey(std::string_view name) {
    // For example, " value\n" gives "VALUE". Only a to z shift by 32; every other byte keeps its
    // case.
    while (!name.empty() && IsBlankByte(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && IsBlankByte(name.back()))
        name.remove_suffix(1);
    std::string key(name);
    for (char& c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return key;
}

// The value type a tag names, or dtNone when it names none of the seven.
RpcDataType TypeOfTag(const std::string& tag) {
    // Tags such as "NIL", "NAME", "STRUCT" or "VALUE" give dtNone. CharData then stores nothing
    // for them inside containers or in the result.
    if (tag == "STRING")
        return dtString;
    if (tag == "INT" || tag == "I4")
        return dtInteger;
    if (tag == "DOUBLE")
        return dtDouble;
    if (tag == "DATETIME.ISO8601")
        return dtDateTime;
    if (tag == "BASE64")
        return dtBase64;
    if (tag == "BOOLEAN")
        return dtBoolean;
    return dtNone;
}

} // namespace

RpcResponseReader::~RpcResponseReader() = default;

void RpcResponseReader::ParseResponse(const std::string& text) {
    // Each call gets a new result, so a CallResult taken earlier by a caller is not touched. The
    // stack, the names and CurrentTag are not reset here.
    FCallResult = std::make_shared<RpcResult>();

    std::string fixed;
    const std::string* doc = &text;
    if (FFixNulls) {
        fixed = FixNullValues(text);
        doc = &fixed;
    }
    if (IsBlank(*doc)) {
        FCallResult->SetError(600, EmptyResponseText);
        return;
    }
    // This is a bare substring test: a text with "xml" anywhere, inside a tag or not, goes on to
    // the scanner.
    if (doc->find("xml") == std::string::npos) {
        FCallResult->SetError(601, InvalidPayloadText);
        return;
    }

    FCallResult->Clear();
    Scanner.Load(*doc);
    Scanner.StartScan();
    Scanner.SetNormalize(false);
    // Only the event kinds are dispatched. The order of tags is never checked, so stray or missing
    // tags only change which values get stored.
    while (Scanner.Scan()) {
        switch (Scanner.Part()) {
        case XmlPart::StartTag:
            StartTag(Scanner.Name());
            break;
        case XmlPart::EndTag:
            EndTag(Scanner.Name());
            break;
        case XmlPart::CharData:
            CharData(Scanner.Content());
            break;
        default:
            break; // declarations, comments, CDATA and self-closing tags
        }
    }
}

// Every start tag replaces CurrentTag, containers included. Text right after <struct> or <array>
// therefore sees a tag that names no type.
void RpcResponseReader::StartTag(const std::string& rawName) {
    CurrentTag = TagKey(rawName);
    if (CurrentTag != "STRUCT" && CurrentTag != "ARRAY")
        return;
    // The check runs before the push, so at most MaxOpenContainers are ever open. Containers left
    // from an earlier response on the same reader count toward the limit.
    if (ContainerStack.size() >= MaxOpenContainers)
        throw ConversionError("XML-RPC response nested deeper than " + std::to_string(MaxOpenContainers) +
                            " levels");
    if (CurrentTag == "STRUCT")
        ContainerStack.push_back({std::make_shared<RpcStruct>(), nullptr});
    else
        ContainerStack.push_back({nullptr, std::make_shared<RpcArray>()});
}

void RpcResponseReader::CharData(const std::string& content) {
    // Whitespace-only text, such as indentation after <value>, leaves CurrentTag untouched, so the
    // typed tag that follows still replaces it. An empty CurrentTag means the last start tag's
    // text was already used.
    if (IsBlank(content) || CurrentTag.empty())
        return;
    // "<value>abc</value>" has no type tag, so CurrentTag is still VALUE and the text is stored as
    // a string.
    if (CurrentTag == "VALUE")
        CurrentTag = "STRING"; // an untyped value is a string

    static const std::string Empty;
    // FixNullValues turned "<string></string>" into "<string>[NULL]</string>", and here the marker
    // becomes an empty string. A relabelled untyped value gets the same treatment, and so does a
    // literal "[NULL]" sent by the server.
    const std::string& c = (CurrentTag == "STRING" && content == "[NULL]") ? Empty : content;

    if (CurrentTag == "NAME") {
        PushName(c); // CurrentTag stays: more text before the next tag is another name
        return;
    }

    RpcDataType type = TypeOfTag(CurrentTag);
    // A value inside a struct takes the most recent pending name. A typed value with no name
    // before it makes PopName raise ListIndexError.
    if (!ContainerStack.empty()) {
        const OpenContainer& top = ContainerStack.back();
        if (type != dtNone) {
            if (top.Struct)
                top.Struct->AddMemberFromText(type, PopName(), c);
            else
                top.Array->AddParamFromText(type, c);
        }
    } else {
        // With nothing open, each typed value goes straight to the result's setter. A document
        // with several top-level values calls setters once per value.
        RpcResultInterface& result = *FCallResult;
        switch (type) {
        case dtString:
            result.SetEscapedString(c);
            break;
        case dtInteger:
            result.SetInteger(TextToRpcInteger(c));
            break;
        case dtDouble:
            result.SetDouble(TextToRpcDouble(c));
            break;
        case dtDateTime:
            result.SetDateTime(Iso8601ToDateTime(c));
            break;
        case dtBase64:
            result.SetEncodedBase64(c);
            break;
        case dtBoolean:
            result.SetBoolean(TextToRpcBoolean(c));
            break;
        default:
            break;
        }
    }
    // Clearing the tag gives each start tag at most one value: later text before the next tag is
    // dropped, except after NAME.
    CurrentTag.clear();
}

void RpcResponseReader::EndTag(const std::string& rawName) {
    const std::string tag = TagKey(rawName);
    // Only </struct>, </array> and </params> act, and only while a container is open. Others, such
    // as </value> and </member>, do nothing.
    if (ContainerStack.empty())
        return;
    if (tag == "STRUCT") {
        CloseContainer(); // also an array left open inside the struct
    } else if (tag == "ARRAY") {
        // A stray </array> while a struct is innermost closes nothing.
        if (ContainerStack.back().Array)
            CloseContainer();
    } else if (tag == "PARAMS") {
        // A document that left containers open: the innermost struct, then an array around it,
        // become the result; everything else still open is dropped.
        if (ContainerStack.back().Struct) {
            // With the stack [array, struct], the struct is handed to SetStruct first, then the
            // array to SetArray.
            RpcStructPtr s = ContainerStack.back().Struct;
            ContainerStack.pop_back();
            FCallResult->SetStruct(s);
        }
        if (!ContainerStack.empty() && ContainerStack.back().Array) {
            RpcArrayPtr a = ContainerStack.back().Array;
            ContainerStack.pop_back();
            FCallResult->SetArray(a);
        }
        // Clearing both lists here keeps unclosed containers and unused names out of the next
        // response on the same reader.
        ContainerStack.clear();
        PendingNames.clear();
    }
}

// Pops the innermost container and hands it to the one around it, or to the result.
void RpcResponseReader::CloseContainer() {
    // The container is moved out before the pop so it outlives its stack entry.
    OpenContainer closed = std::move(ContainerStack.back());
    ContainerStack.pop_back();
    // Closing the outermost container makes it the result's value.
    if (ContainerStack.empty()) {
        if (closed.Struct)
            FCallResult->SetStruct(closed.Struct);
        else
            FCallResult->SetArray(closed.Array);
        return;
    }
    const OpenContainer& top = ContainerStack.back();
    if (top.Struct) {
        // A nested container takes its name only when it closes, and names used by its own members
        // were popped earlier. In
        // <name>a</name><value><struct><member><name>b</name><value><int>1</int>, the int takes
        // "b" and the inner struct later takes "a".
        std::string name = PopName();
        if (closed.Struct)
            top.Struct->AddMemberStruct(name, closed.Struct);
        else
            top.Struct->AddMemberArray(name, closed.Array);
    } else {
        if (closed.Struct)
            top.Array->AddParamStruct(closed.Struct);
        else
            top.Array->AddParamArray(closed.Array);
    }
}

void RpcResponseReader::PushName(const std::string& name) {
    PendingNames.push_back(name);
}

std::string RpcResponseReader::PopName() {
    if (PendingNames.empty())
        throw ListIndexError("List index out of bounds (-1)");
    std::string name = std::move(PendingNames.back());
    PendingNames.pop_back();
    return name;
}

RpcResultPtr RpcCaller::Invoke(const RpcMethodCallPtr& function) {
    // A null call is refused before any connection is made.
    if (!function)
        throw XmlRpcError("No method call to invoke");
    RpcResultPtr result = InvokeXml(function->GetRequestXml());
    function->Clear();
    return result;
}

RpcResultPtr RpcCaller::InvokeXml(const std::string& requestXml) {
    // CallResult is the result ParseResponse just created, since both run on this same object.
    ParseResponse(PostRequest(requestXml));
    return CallResult();
}

std::string RpcCaller::PostRequest(const std::string& requestXml) {
    HttpPostOptions options;
    options.Host = ServerHost;
    options.Port = ServerPort;
    options.Path = ServerPath.empty() ? "/" : ServerPath;
    options.UseTls = UseTls;
    // Certificate files are passed only with TLS on, and proxy settings, credentials included,
    // only when a proxy host is named. Values left in the unused fields never reach HttpPost.
    if (UseTls) {
        options.TlsRootCertFile = TlsRootCertFile;
        options.TlsCertFile = TlsCertFile;
        options.TlsKeyFile = TlsKeyFile;
    }
    if (!ProxyHost.empty()) {
        options.ProxyBasicAuth = ProxyBasicAuth;
        options.ProxyHost = ProxyHost;
        options.ProxyPort = ProxyPort;
        options.ProxyUser = ProxyUser;
        options.ProxyPassword = ProxyPassword;
    }
    // Timeouts and the size limit are always passed, whatever the TLS and proxy settings.
    options.ConnectTimeout = ConnectTimeout;
    options.ReadTimeout = ReadTimeout;
    options.CallTimeout = CallTimeout;
    options.MaxResponseBytes = MaxResponseBytes;
    return HttpPost(options, requestXml);
}
