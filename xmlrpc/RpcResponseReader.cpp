/*
 * Reads an XML-RPC response as a stream of scanner events: parseResponse runs the scanner and
 * sends start tags, end tags and character data to the handlers. startTag remembers the current
 * tag and opens structs and arrays on a stack. charData turns the text of a typed value into a
 * value for the innermost container or for the result. endTag, with closeContainer, hands finished
 * containers outward. Member names wait on a list until a value or a closed container takes them,
 * and spend charges each value against a budget set from the text's size.
 */
#include "xmlrpc/RpcResponseReader.h"

#include "xmlrpc/NullValues.h"
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcNumberText.h"
#include "xmlrpc/RpcStruct.h"

#include <string_view>

namespace XmlRpc {

namespace {

constexpr const char* emptyResponseText = "The xml-rpc server returned a empty response";
constexpr const char* invalidPayloadText = "Invalid payload received from xml-rpc server";

// Whitespace and control characters, as trimming sees them.
bool isBlankByte(char c) {
    // Every byte up to and including the space counts as blank. Bytes above 127 do not, since the
    // cast to unsigned char keeps them large.
    return static_cast<unsigned char>(c) <= ' ';
}

// Also true for an empty text.
bool isBlank(std::string_view s) {
    for (char c : s)
        if (!isBlankByte(c))
            return false;
    return true;
}

// Element names compare trimmed, with a to z in upper case.
std::string tagKey(std::string_view name) {
    while (!name.empty() && isBlankByte(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && isBlankByte(name.back()))
        name.remove_suffix(1);
    std::string key(name);
    for (char& c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return key;
}

// The value type a tag names, or RpcDataType::None when it names none of the seven.
RpcDataType typeOfTag(const std::string& tag) {
    // Compared after tagKey, so "I4" and " int " both map to Integer. STRUCT and ARRAY are handled
    // in startTag and give None here.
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

void RpcResponseReader::parseResponse(const std::string& text) {
    // A fresh result on each call, so a result handed out by an earlier call is not changed by
    // this one.
    callResult_ = std::make_shared<RpcResult>();

    std::string fixed;
    const std::string* doc = &text;
    if (fixNulls_) {
        fixed = fixNullValues(text);
        doc = &fixed;
    }
    // Checked on the text after null fixing. Both fault answers return before the scanner runs.
    if (isBlank(*doc)) {
        callResult_->setError(600, emptyResponseText);
        return;
    }
    // The search is case-sensitive: a text without the lowercase letters "xml" anywhere counts as
    // no payload.
    if (doc->find("xml") == std::string::npos) {
        callResult_->setError(601, invalidPayloadText);
        return;
    }

    callResult_->clear();
    // Example: a 160000-byte response may hold 2048 + 10000 = 12048 values. The integer division
    // drops any remainder under 16 bytes.
    valuesLeft_ = minValueAllowance + doc->size() / bytesPerValue;
    scanner_.load(*doc);
    scanner_.startScan();
    scanner_.setNormalize(false);
    while (scanner_.scan()) {
        switch (scanner_.part()) {
        case XmlPart::StartTag:
            startTag(scanner_.name());
            break;
        case XmlPart::EndTag:
            endTag(scanner_.name());
            break;
        case XmlPart::CharData:
            charData(scanner_.content());
            break;
        default:
            break; // declarations, comments, CDATA and self-closing tags
        }
    }
}

void RpcResponseReader::startTag(const std::string& rawName) {
    // Every start tag replaces the current tag, so a value tag's name is remembered only until the
    // next tag opens.
    currentTag_ = tagKey(rawName);
    if (currentTag_ != "STRUCT" && currentTag_ != "ARRAY")
        return;
    // Checked before anything is spent or pushed, so the 1001st open container raises with the
    // stack still at 1000.
    if (openContainers_.size() >= maxOpenContainers)
        throw Core::ConversionError("XML-RPC response nested deeper than " +
                                    std::to_string(maxOpenContainers) + " levels");
    spend(2);
    if (currentTag_ == "STRUCT")
        openContainers_.push_back({std::make_shared<RpcStruct>(), nullptr});
    else
        openContainers_.push_back({nullptr, std::make_shared<RpcArray>()});
}

void RpcResponseReader::charData(const std::string& content) {
    if (isBlank(content) || currentTag_.empty())
        return;
    if (currentTag_ == "VALUE")
        currentTag_ = "STRING"; // an untyped value is a string

    static const std::string empty;
    // Only a STRING or untyped value whose whole text is "[NULL]" becomes empty. The same text
    // under other tags, or as a name, passes through.
    const std::string& c = (currentTag_ == "STRING" && content == "[NULL]") ? empty : content;

    if (currentTag_ == "NAME") {
        pushName(c); // currentTag_ stays: more text before the next tag is another name
        return;
    }

    // Text under a tag that names no value, such as MEMBER, spends nothing and stores nothing, but
    // still clears the current tag below.
    RpcDataType type = typeOfTag(currentTag_);
    if (type != RpcDataType::None)
        spend(1);
    if (!openContainers_.empty()) {
        const OpenContainer& top = openContainers_.back();
        if (type != RpcDataType::None) {
            // A struct member takes the name pushed last. An empty name list raises
            // ListIndexError.
            if (top.structure)
                top.structure->addMemberFromText(type, popName(), c);
            else
                top.array->addParamFromText(type, c);
        }
    } else {
        // Outside any container the value becomes the result itself.
        RpcResult& result = *callResult_;
        switch (type) {
        case RpcDataType::String:
            result.setEscapedString(c);
            break;
        case RpcDataType::Integer:
            result.setInteger(textToRpcInteger(c));
            break;
        case RpcDataType::Double:
            result.setDouble(textToRpcDouble(c));
            break;
        case RpcDataType::DateTime:
            result.setDateTime(iso8601ToDateTime(c));
            break;
        case RpcDataType::Base64:
            result.setEncodedBase64(c);
            break;
        case RpcDataType::Boolean:
            result.setBoolean(textToRpcBoolean(c));
            break;
        default:
            break;
        }
    }
    // Cleared so that further text before the next start tag, such as text after a closing tag, is
    // ignored.
    currentTag_.clear();
}

void RpcResponseReader::endTag(const std::string& rawName) {
    const std::string tag = tagKey(rawName);
    // End tags outside any container change nothing, the current tag included.
    if (openContainers_.empty())
        return;
    if (tag == "STRUCT") {
        closeContainer(); // also an array left open inside the struct
    } else if (tag == "ARRAY") {
        // An ARRAY end tag with a struct on top leaves the stack unchanged.
        if (openContainers_.back().array)
            closeContainer();
    } else if (tag == "PARAMS") {
        // A document that left containers open: the innermost struct, then an array around it,
        // become the result; everything else still open is dropped.
        if (openContainers_.back().structure) {
            RpcStructPtr s = openContainers_.back().structure;
            openContainers_.pop_back();
            callResult_->setStruct(s);
        }
        if (!openContainers_.empty() && openContainers_.back().array) {
            RpcArrayPtr a = openContainers_.back().array;
            openContainers_.pop_back();
            callResult_->setArray(a);
        }
        openContainers_.clear();
        pendingNames_.clear();
    }
}

// Pops the innermost container and hands it to the one around it, or to the result.
void RpcResponseReader::closeContainer() {
    // Moved out before popping, so the closed container outlives its stack slot.
    OpenContainer closed = std::move(openContainers_.back());
    openContainers_.pop_back();
    // When the stack empties, the container becomes the result. RpcResult::setStruct may turn a
    // struct with a faultCode member into a fault.
    if (openContainers_.empty()) {
        if (closed.structure)
            callResult_->setStruct(closed.structure);
        else
            callResult_->setArray(closed.array);
        return;
    }
    const OpenContainer& top = openContainers_.back();
    if (top.structure) {
        // This name was pushed before the nested value opened. When each inner name found its
        // value, the inner members have popped theirs, so this one is last on the list.
        std::string name = popName();
        if (closed.structure)
            top.structure->addMemberStruct(name, closed.structure);
        else
            top.structure->addMemberArray(name, closed.array);
    } else {
        if (closed.structure)
            top.array->addParamStruct(closed.structure);
        else
            top.array->addParamArray(closed.array);
    }
}

void RpcResponseReader::pushName(const std::string& name) {
    spend(1);
    pendingNames_.push_back(name);
}

std::string RpcResponseReader::popName() {
    // Raises with index -1 when a value or a container needs a name and none is waiting.
    if (pendingNames_.empty())
        throw Core::ListIndexError::forIndex(-1);
    std::string name = std::move(pendingNames_.back());
    pendingNames_.pop_back();
    return name;
}

void RpcResponseReader::spend(std::size_t values) {
    // Compared before subtracting, so valuesLeft_ never wraps below zero. A container's cost of 2
    // fails when only 1 is left.
    if (valuesLeft_ < values)
        throw Core::ConversionError("XML-RPC response holds more values than its size allows");
    valuesLeft_ -= values;
}

} // namespace XmlRpc
