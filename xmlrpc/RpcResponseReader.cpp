#include "xmlrpc/RpcResponseReader.h"

#include "xmlrpc/NullValues.h"
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcNumberText.h"
#include "xmlrpc/RpcStruct.h"

#include <string_view>

namespace {

constexpr const char* EmptyResponseText = "The xml-rpc server returned a empty response";
constexpr const char* InvalidPayloadText = "Invalid payload received from xml-rpc server";

// Whitespace and control characters, as trimming sees them.
bool IsBlankByte(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

bool IsBlank(std::string_view s) {
    for (char c : s)
        if (!IsBlankByte(c))
            return false;
    return true;
}

// Element names compare trimmed, with a to z in upper case.
std::string TagKey(std::string_view name) {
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

// The value type a tag names, or RpcDataType::None when it names none of the seven.
RpcDataType TypeOfTag(const std::string& tag) {
    if (tag == "STRING")
        return RpcDataType::String;
    if (tag == "INT" || tag == "I4")
        return RpcDataType::Integer;
    if (tag == "DOUBLE")
        return RpcDataType::Double;
    if (tag == "DATETIME.ISO8601")
        return RpcDataType::DateTime;
    if (tag == "BASE64")
        return RpcDataType::Base64;
    if (tag == "BOOLEAN")
        return RpcDataType::Boolean;
    return RpcDataType::None;
}

} // namespace

RpcResponseReader::~RpcResponseReader() = default;

void RpcResponseReader::ParseResponse(const std::string& text) {
    callResult_ = std::make_shared<RpcResult>();

    std::string fixed;
    const std::string* doc = &text;
    if (fixNulls_) {
        fixed = FixNullValues(text);
        doc = &fixed;
    }
    if (IsBlank(*doc)) {
        callResult_->SetError(600, EmptyResponseText);
        return;
    }
    if (doc->find("xml") == std::string::npos) {
        callResult_->SetError(601, InvalidPayloadText);
        return;
    }

    callResult_->Clear();
    valuesLeft_ = MinValueAllowance + doc->size() / BytesPerValue;
    scanner_.Load(*doc);
    scanner_.StartScan();
    scanner_.SetNormalize(false);
    while (scanner_.Scan()) {
        switch (scanner_.Part()) {
        case XmlPart::StartTag:
            StartTag(scanner_.Name());
            break;
        case XmlPart::EndTag:
            EndTag(scanner_.Name());
            break;
        case XmlPart::CharData:
            CharData(scanner_.Content());
            break;
        default:
            break; // declarations, comments, CDATA and self-closing tags
        }
    }
}

void RpcResponseReader::StartTag(const std::string& rawName) {
    currentTag_ = TagKey(rawName);
    if (currentTag_ != "STRUCT" && currentTag_ != "ARRAY")
        return;
    if (openContainers_.size() >= MaxOpenContainers)
        throw ConversionError("XML-RPC response nested deeper than " + std::to_string(MaxOpenContainers) +
                              " levels");
    Spend(2);
    if (currentTag_ == "STRUCT")
        openContainers_.push_back({std::make_shared<RpcStruct>(), nullptr});
    else
        openContainers_.push_back({nullptr, std::make_shared<RpcArray>()});
}

void RpcResponseReader::CharData(const std::string& content) {
    if (IsBlank(content) || currentTag_.empty())
        return;
    if (currentTag_ == "VALUE")
        currentTag_ = "STRING"; // an untyped value is a string

    static const std::string Empty;
    const std::string& c = (currentTag_ == "STRING" && content == "[NULL]") ? Empty : content;

    if (currentTag_ == "NAME") {
        PushName(c); // currentTag_ stays: more text before the next tag is another name
        return;
    }

    RpcDataType type = TypeOfTag(currentTag_);
    if (type != RpcDataType::None)
        Spend(1);
    if (!openContainers_.empty()) {
        const OpenContainer& top = openContainers_.back();
        if (type != RpcDataType::None) {
            if (top.structure)
                top.structure->AddMemberFromText(type, PopName(), c);
            else
                top.array->AddParamFromText(type, c);
        }
    } else {
        RpcResult& result = *callResult_;
        switch (type) {
        case RpcDataType::String:
            result.SetEscapedString(c);
            break;
        case RpcDataType::Integer:
            result.SetInteger(TextToRpcInteger(c));
            break;
        case RpcDataType::Double:
            result.SetDouble(TextToRpcDouble(c));
            break;
        case RpcDataType::DateTime:
            result.SetDateTime(Iso8601ToDateTime(c));
            break;
        case RpcDataType::Base64:
            result.SetEncodedBase64(c);
            break;
        case RpcDataType::Boolean:
            result.SetBoolean(TextToRpcBoolean(c));
            break;
        default:
            break;
        }
    }
    currentTag_.clear();
}

void RpcResponseReader::EndTag(const std::string& rawName) {
    const std::string tag = TagKey(rawName);
    if (openContainers_.empty())
        return;
    if (tag == "STRUCT") {
        CloseContainer(); // also an array left open inside the struct
    } else if (tag == "ARRAY") {
        if (openContainers_.back().array)
            CloseContainer();
    } else if (tag == "PARAMS") {
        // A document that left containers open: the innermost struct, then an array around it,
        // become the result; everything else still open is dropped.
        if (openContainers_.back().structure) {
            RpcStructPtr s = openContainers_.back().structure;
            openContainers_.pop_back();
            callResult_->SetStruct(s);
        }
        if (!openContainers_.empty() && openContainers_.back().array) {
            RpcArrayPtr a = openContainers_.back().array;
            openContainers_.pop_back();
            callResult_->SetArray(a);
        }
        openContainers_.clear();
        pendingNames_.clear();
    }
}

// Pops the innermost container and hands it to the one around it, or to the result.
void RpcResponseReader::CloseContainer() {
    OpenContainer closed = std::move(openContainers_.back());
    openContainers_.pop_back();
    if (openContainers_.empty()) {
        if (closed.structure)
            callResult_->SetStruct(closed.structure);
        else
            callResult_->SetArray(closed.array);
        return;
    }
    const OpenContainer& top = openContainers_.back();
    if (top.structure) {
        std::string name = PopName();
        if (closed.structure)
            top.structure->AddMemberStruct(name, closed.structure);
        else
            top.structure->AddMemberArray(name, closed.array);
    } else {
        if (closed.structure)
            top.array->AddParamStruct(closed.structure);
        else
            top.array->AddParamArray(closed.array);
    }
}

void RpcResponseReader::PushName(const std::string& name) {
    Spend(1);
    pendingNames_.push_back(name);
}

std::string RpcResponseReader::PopName() {
    if (pendingNames_.empty())
        throw ListIndexError::ForIndex(-1);
    std::string name = std::move(pendingNames_.back());
    pendingNames_.pop_back();
    return name;
}

void RpcResponseReader::Spend(std::size_t values) {
    if (valuesLeft_ < values)
        throw ConversionError("XML-RPC response holds more values than its size allows");
    valuesLeft_ -= values;
}
