/*
 * Holds the XML-RPC value model: typed items, call results, ordered lists (arrays and method-call
 * parameters) and named structs, plus the writers that turn them into XML-RPC documents. Items
 * store one typed value and check the type on every read. Lists and structs own their items
 * through unique_ptr, while nested structs and arrays are shared_ptr handles. Those handles go
 * through ReleaseNested, so tearing down a deep value never recurses through destructors. The
 * writers walk the same graph recursively: AppendParams or RpcArray/RpcStruct::GetAsXml enter
 * AppendValueEntry, which calls AppendStructXml and AppendArrayXml for nested containers.
 */
#include "XmlRpcTypes.h"

#include "MimeCodec.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

// Nested structs and arrays are released through a queue drained by the outermost release only:
// destroying a value nested 100,000 levels deep then takes a loop, not 100,000 stack frames of
// destructors (each item's release would otherwise destroy the next container inside). The queue
// lives in the outermost release's frame, so no thread-local object needs destroying at exit.
thread_local std::vector<std::shared_ptr<void>>* tPendingReleases = nullptr;

// Takes the handle by value, so the caller's reference is already moved in and is dropped when
// this returns.
void ReleaseNested(std::shared_ptr<void> ref) noexcept {
    // use_count is exact on one thread (the model is single-threaded); greater than 1 means
    // another handle still keeps the container alive.
    if (!ref || ref.use_count() > 1)
        return; // not the last reference: dropping it destroys nothing
    // A release is already running further up this thread's stack, so the container is queued for
    // its loop instead of being destroyed here, inside another destructor.
    if (tPendingReleases) {
        tPendingReleases->push_back(std::move(ref));
        return;
    }
    std::vector<std::shared_ptr<void>> pending;
    tPendingReleases = &pending;
    // Destroying the container destroys its items, whose ~RpcItem calls back into ReleaseNested
    // and lands in the queue branch above.
    ref.reset(); // may queue the containers nested in this one
    // Popping from the back while resets push new entries keeps the loop flat. For example, a
    // chain of depth 3 queues level 2, resets it, which queues level 3, which is reset on the next
    // pass.
    while (!pending.empty()) {
        // Moved out before reset so the vector is not in mid-pop when that reset pushes more
        // entries.
        std::shared_ptr<void> last = std::move(pending.back());
        pending.pop_back();
        last.reset();
    }
    // Cleared only after the queue is empty, so the next release on this thread starts its own
    // loop.
    tPendingReleases = nullptr;
}

// Message text matches ListIndexError's documented form, e.g. index 5 gives "List index out of
// bounds (5)".
[[noreturn]] void RaiseIndex(int index) {
    throw ListIndexError("List index out of bounds (" + std::to_string(index) + ")");
}

[[noreturn]] void RaiseKey(const std::string& name) {
    throw XmlRpcError("Key [" + name + "] not found");
}

template <typename T> void RequireReference(const T& ref, const char* what) {
    if (!ref)
        throw std::invalid_argument(std::string(what) + " needs a non-empty reference");
}

// Letter case of the Windows-1252 code page: ASCII letters, the Latin-1 letters (without the
// multiplication and division signs) and S, OE, Z, Y with their diacritics.
unsigned char FoldCase(unsigned char c) {
    // 0xC0 to 0xDE are the Latin-1 capitals and map 32 up, e.g. 0xC9 becomes 0xE9 and 'A' (0x41)
    // becomes 'a' (0x61); 0xD7 is excluded as the multiplication sign.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return static_cast<unsigned char>(c + 32);
    // The four capitals outside the contiguous ranges fold to their paired lowercase codes; every
    // other byte is returned as is, so lowercase letters fold to themselves.
    switch (c) {
    case 0x8A:
        return 0x9A;
    case 0x8C:
        return 0x9C;
    case 0x8E:
        return 0x9E;
    case 0x9F:
        return 0xFF;
    default:
        return c;
    }
}

// ---- Writers ---------------------------------------------------------------------------------

constexpr std::string_view CrLf = "\r\n";

void AppendStructXml(const RpcStructInterface& s, std::string& out);
void AppendArrayXml(const RpcListInterface& a, std::string& out);

// Non-finite values are refused here because RpcDoubleToText would produce "nan" or "inf", which
// XML-RPC cannot carry.
void AppendDouble(std::string& out, double value) {
    if (!std::isfinite(value))
        throw XmlRpcError("The double " + RpcDoubleToText(value) + " has no XML-RPC text");
    out += RpcDoubleToText(value);
}

// Appends the value entry of an item, without the CR LF that joins entries; false for the types
// that are skipped (dtError, dtNone). Nested values start in column 0 whatever the indent.
bool AppendValueEntry(std::string& out, const RpcItemInterface& item, std::string_view indent,
                      std::string_view base64Close) {
    // Only scalar entries get the indent; structs and arrays write their own multi-line block
    // starting at column 0.
    switch (item.GetDataType()) {
    case dtDouble:
        out.append(indent).append("<value><double>");
        AppendDouble(out, item.GetDouble());
        out.append("</double></value>");
        return true;
    case dtInteger:
        out.append(indent).append("<value><int>").append(std::to_string(item.GetInteger()));
        out.append("</int></value>");
        return true;
    case dtString:
        out.append(indent).append("<value><string>").append(item.GetEscapedString());
        out.append("</string></value>");
        return true;
    case dtBoolean:
        out.append(indent).append(item.GetBoolean() ? "<value><boolean>1</boolean></value>"
                                                    : "<value><boolean>0</boolean></value>");
        return true;
    case dtDateTime:
        out.append(indent).append("<value><dateTime.iso8601>").append(DateTimeToIso8601(item.GetDateTime()));
        out.append("</dateTime.iso8601></value>");
        return true;
    case dtBase64:
        // Only the opening tag gets the indent; the caller picks the closing text, so arrays close
        // Base64 on an indented column and structs and params right after the text.
        out.append(indent).append("<value><base64>").append(item.GetEncodedBase64()).append(base64Close);
        return true;
    case dtStruct:
        AppendStructXml(*item.GetStruct(), out);
        return true;
    case dtArray:
        AppendArrayXml(*item.GetArray(), out);
        return true;
    case dtError:
    case dtNone:
        return false;
    }
    // Reached only for a type code outside the enumerators; it is treated like the skipped types.
    return false;
}

void AppendArrayXml(const RpcListInterface& a, std::string& out) {
    // Writes the same layout at every depth, so nested arrays are not indented further than their
    // parents.
    out.append("<value>\r\n  <array>\r\n    <data>\r\n");
    for (int i = 0, n = a.Count(); i < n; ++i)
        if (AppendValueEntry(out, a.GetItem(i), "      ", "      </base64></value>"))
            out.append(CrLf);
    out.append("  </data>\r\n</array>\r\n</value>\r\n");
}

void AppendStructXml(const RpcStructInterface& s, std::string& out) {
    out.append("<value>\r\n  <struct>\r\n");
    // KeyList is the struct's own name vector, so names[i] stays paired with MemberByIndex(i).
    const std::vector<std::string>& names = s.KeyList();
    for (int i = 0, n = s.Count(); i < n; ++i) {
        out.append("    <member>\r\n");
        const RpcStructItem& item = s.MemberByIndex(i);
        // A skipped member still writes an empty member element, but with no name and no value.
        if (item.GetDataType() != dtError && item.GetDataType() != dtNone) {
            out.append("      <name>").append(names[static_cast<size_t>(i)]).append("</name>\r\n");
            AppendValueEntry(out, item, "      ", "</base64></value>");
            out.append(CrLf);
        }
        out.append("    </member>\r\n");
    }
    out.append("  </struct>\r\n</value>\r\n");
}

void AppendParams(const RpcListInterface& params, std::string& out) {
    out.append("   <params>\r\n\r\n");
    for (int i = 0, n = params.Count(); i < n; ++i) {
        out.append("   <param>\r\n\r\n");
        // Parameters have an empty indent and are followed by a blank line.
        if (AppendValueEntry(out, params.GetItem(i), "", "</base64></value>"))
            out.append("\r\n\r\n");
        out.append("   </param>\r\n\r\n");
    }
    out.append("   </params>\r\n\r\n");
}

} // namespace

// Different byte lengths can never match, since folding maps each byte to exactly one byte.
bool SameMemberName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// ---- Items -----------------------------------------------------------------------------------

RpcItem::~RpcItem() {
    // Routed through ReleaseNested so that destroying an item that carries the last handle of a
    // deep struct or array does not recurse.
    ReleaseNested(std::move(FStruct));
    ReleaseNested(std::move(FArray));
}

// Getters call this before touching any field, so a wrong-type read throws and leaves the item
// unchanged.
void RpcItem::Require(RpcDataType type, const char* message) const {
    if (FDataType != type)
        throw XmlRpcError(message);
}

void RpcItem::Reset(RpcDataType type) {
    // Every setter clears first, so an item that changes type releases its old struct or array and
    // empties both texts.
    Clear();
    FDataType = type;
}

void RpcItem::Clear() {
    FDataType = dtNone;
    FString.clear();
    FBase64.clear();
    // Handles are moved out before release, so the fields are already empty when nested
    // destructors run.
    ReleaseNested(std::move(FStruct));
    ReleaseNested(std::move(FArray));
}

std::string RpcItem::GetEscapedString() const {
    // The stored text is already escaped, so it is returned as stored, e.g. "a<b" set through
    // SetString reads here as "a&lt;b".
    Require(dtString, "Item is not a string type");
    return FString;
}

void RpcItem::SetEscapedString(const std::string& value) {
    std::string stored = value; // copied first: value may be this item's own text
    Reset(dtString);
    FString = std::move(stored);
}

std::string RpcItem::GetString() const {
    Require(dtString, "Item is not a string type");
    return UnescapeXml(FString);
}

void RpcItem::SetString(const std::string& value) {
    // Encoding happens before Reset, so a throw from EscapeXml leaves the item's old value in
    // place.
    std::string stored = EscapeXml(value);
    Reset(dtString);
    FString = std::move(stored);
}

std::int32_t RpcItem::GetInteger() const {
    Require(dtInteger, "Item is not a integer type");
    return FInteger;
}

void RpcItem::SetInteger(std::int32_t value) {
    Reset(dtInteger);
    FInteger = value;
}

double RpcItem::GetDouble() const {
    Require(dtDouble, "Item is not a double type");
    return FDouble;
}

void RpcItem::SetDouble(double value) {
    Reset(dtDouble);
    FDouble = value;
}

bool RpcItem::GetBoolean() const {
    Require(dtBoolean, "Item is not a boolean type");
    return FBoolean;
}

void RpcItem::SetBoolean(bool value) {
    Reset(dtBoolean);
    FBoolean = value;
}

RpcDateTime RpcItem::GetDateTime() const {
    Require(dtDateTime, "Item is not a date type");
    return FDateTime;
}

void RpcItem::SetDateTime(RpcDateTime value) {
    Reset(dtDateTime);
    FDateTime = value;
}

std::string RpcItem::GetBase64() const {
    Require(dtBase64, "Item is not a base64 type");
    return DecodeBase64(FBase64);
}

void RpcItem::SetBase64(const std::string& data) {
    // Same order as SetString: encode first, then Reset, so a failed encode leaves the old value.
    std::string stored = EncodeBase64(data);
    Reset(dtBase64);
    FBase64 = std::move(stored);
}

RpcArrayPtr RpcItem::GetArray() const {
    Require(dtArray, "Item is not a array type");
    // Returns a new handle; the caller and the item share the array.
    return FArray;
}

void RpcItem::SetArray(RpcArrayPtr value) {
    // Checked before Reset, so an empty handle throws without clearing the item.
    RequireReference(value, "SetArray");
    Reset(dtArray);
    FArray = std::move(value);
}

RpcStructPtr RpcItem::GetStruct() const {
    Require(dtStruct, "Item is not a struct type");
    return FStruct;
}

void RpcItem::SetStruct(RpcStructPtr value) {
    RequireReference(value, "SetStruct");
    Reset(dtStruct);
    FStruct = std::move(value);
}

std::string RpcItem::GetEncodedBase64() const {
    Require(dtBase64, "Item is not a base64 type");
    return FBase64;
}

void RpcItem::SetEncodedBase64(const std::string& value) {
    std::string stored = value;
    Reset(dtBase64);
    FBase64 = std::move(stored);
}

RpcDataType RpcItem::GetDataType() const {
    return FDataType;
}
bool RpcItem::IsArray() const {
    return FDataType == dtArray;
}
bool RpcItem::IsBase64() const {
    return FDataType == dtBase64;
}
bool RpcItem::IsBoolean() const {
    return FDataType == dtBoolean;
}
bool RpcItem::IsDateTime() const {
    return FDataType == dtDateTime;
}
bool RpcItem::IsDouble() const {
    return FDataType == dtDouble;
}
bool RpcItem::IsError() const {
    return FDataType == dtError;
}
bool RpcItem::IsInteger() const {
    return FDataType == dtInteger;
}
bool RpcItem::IsString() const {
    return FDataType == dtString;
}
bool RpcItem::IsStruct() const {
    return FDataType == dtStruct;
}

void RpcItem::LoadBase64FromStream(std::istream& stream) {
    // StreamToString reads from the stream's start and throws StreamError before SetBase64 runs,
    // so a failed read leaves the item as it was.
    SetBase64(StreamToString(stream));
}

void RpcItem::SaveBase64ToStream(std::ostream& stream) {
    Require(dtBase64, "Item is not a base64 type");
    StringToStream(DecodeBase64(FBase64), stream);
}

void RpcItem::LoadBase64FromFile(const std::string& fileName) {
    // Linux has no share modes: other writers are not locked out while the file is read.
    std::ifstream file(fileName, std::ios::binary);
    // errno is read right after the failed open; the message is built from it before anything else
    // can change it.
    if (!file)
        throw StreamError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    LoadBase64FromStream(file);
}

void RpcItem::SaveBase64ToFile(const std::string& fileName) {
    Require(dtBase64, "Item is not a base64 type"); // before the file is created or replaced
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    if (!file)
        throw StreamError("Cannot create file \"" + fileName + "\". " + std::strerror(errno));
    SaveBase64ToStream(file);
    // Closing flushes buffered bytes; a write that fails only at that flush shows up in the state
    // checked next.
    file.close();
    if (!file)
        throw StreamError("Stream write error");
}

std::int32_t RpcResult::GetErrorCode() const {
    Require(dtError, "Item is not an error type");
    return FErrorCode;
}

std::string RpcResult::GetErrorMessage() const {
    Require(dtError, "Item is not an error type");
    return FErrorMessage;
}

void RpcResult::SetError(std::int32_t code, const std::string& message) {
    // The message is copied before Reset, so the text survives even if it refers to state the
    // reset changes.
    std::string text = message;
    Reset(dtError);
    FErrorCode = code;
    FErrorMessage = std::move(text);
}

void RpcResult::SetStruct(RpcStructPtr value) {
    RequireReference(value, "SetStruct");
    // HasMember compares without regard to letter case, so "FAULTCODE" also turns the struct into
    // a fault.
    if (value->HasMember("faultCode")) {
        // Both reads can throw (missing member or wrong type) and run before SetError; on a fault,
        // the struct itself is not kept.
        const std::string text = value->MemberByName("faultString").GetString();
        const std::int32_t code = value->MemberByName("faultCode").GetInteger();
        SetError(code, text);
        return;
    }
    // A struct without faultCode is stored as in any item.
    RpcItem::SetStruct(std::move(value));
}

// ---- Arrays and method calls -----------------------------------------------------------------

RpcList::~RpcList() = default;

RpcArrayItem& RpcList::GetItem(int index) const {
    // Index checks run before the slot is touched, so a bad index changes nothing.
    if (index < 0 || index >= Count())
        RaiseIndex(index);
    return *FItems[static_cast<size_t>(index)];
}

void RpcList::SetItem(int index, std::unique_ptr<RpcArrayItem> item) {
    if (index < 0 || index >= Count())
        RaiseIndex(index);
    // Checked after the index, so an empty item with a bad index reports the index error.
    RequireReference(item, "SetItem");
    auto& slot = FItems[static_cast<size_t>(index)];
    // Assigning a unique_ptr to the slot it already holds would destroy the item and leave the
    // slot dangling; releasing the second owner keeps one owner.
    if (slot.get() == item.get()) {
        (void)item.release(); // the same item: it stays where it is, owned once
        return;
    }
    slot = std::move(item);
}

RpcArrayItem& RpcList::Append() {
    // Returns a reference into the new unique_ptr; it stays valid when the vector grows, since
    // only pointers move.
    FItems.push_back(std::make_unique<RpcArrayItem>());
    return *FItems.back();
}

void RpcList::Append(std::unique_ptr<RpcArrayItem> item) {
    // Takes the item as given, without checking it for null.
    FItems.push_back(std::move(item));
}

void RpcList::AddParamString(const std::string& value) {
    Append().SetString(value);
}
void RpcList::AddParamInteger(std::int32_t value) {
    Append().SetInteger(value);
}
void RpcList::AddParamBoolean(bool value) {
    Append().SetBoolean(value);
}
void RpcList::AddParamDouble(double value) {
    Append().SetDouble(value);
}

void RpcList::AddParamStruct(RpcStructPtr value) {
    // Checked here as well as in SetStruct, so an empty handle throws before Append adds an item
    // that would stay behind as a double 0.
    RequireReference(value, "AddParamStruct");
    Append().SetStruct(std::move(value));
}

void RpcList::AddParamArray(RpcArrayPtr value) {
    RequireReference(value, "AddParamArray");
    Append().SetArray(std::move(value));
}

void RpcList::AddParamEncodedBase64(const std::string& value) {
    Append().SetEncodedBase64(value);
}

// Encoded once, like AddMemberBase64: encoding the data twice would hand the peer Base64 text
// instead of the data.
void RpcList::AddParamBase64(const std::string& data) {
    Append().SetBase64(data);
}

void RpcList::AddParamBase64FromFile(const std::string& fileName) {
    // The item is loaded outside the list and appended only after the load succeeds; that is how a
    // failed read adds nothing.
    auto item = std::make_unique<RpcArrayItem>();
    item->LoadBase64FromFile(fileName);
    Append(std::move(item));
}

void RpcList::AddParamBase64FromStream(std::istream& stream) {
    auto item = std::make_unique<RpcArrayItem>();
    item->LoadBase64FromStream(stream);
    Append(std::move(item));
}

void RpcList::AddParamDateTime(RpcDateTime value) {
    Append().SetDateTime(value);
}

void RpcList::Clear() {
    FItems.clear();
}

int RpcList::Count() const {
    return static_cast<int>(FItems.size());
}

void RpcList::Delete(int index) {
    if (index < 0 || index >= Count())
        RaiseIndex(index);
    // Erasing destroys the owned item; references to later items stay valid, but their indexes
    // drop by one.
    FItems.erase(FItems.begin() + index);
}

std::string RpcArray::GetAsXml() const {
    std::string out;
    AppendArrayXml(*this, out);
    return out;
}

// Each case converts before appending, so a ConversionError leaves the array unchanged.
void RpcArray::AddParamFromText(RpcDataType type, const std::string& text) {
    switch (type) {
    case dtDouble:
        AddParamDouble(TextToRpcDouble(text));
        break;
    case dtInteger:
        AddParamInteger(TextToRpcInteger(text));
        break;
    case dtString:
        // The text goes through AddParamString and is escaped once more, e.g. "a&b" is stored as
        // "a&amp;b".
        AddParamString(text);
        break;
    case dtBoolean:
        AddParamBoolean(TextToRpcBoolean(text));
        break;
    case dtDateTime:
        AddParamDateTime(Iso8601ToDateTime(text));
        break;
    case dtBase64:
        // The text is taken as Base64 already encoded and stored without checking.
        AddParamEncodedBase64(text);
        break;
    default:
        break; // structs, arrays, faults and "no value" have no text form
    }
}

std::string RpcMethodCall::GetRequestXml() const {
    std::string out = "<?xml version=\"1.0\"?>\r\n\r\n<methodCall>\r\n\r\n   <methodName>";
    // The method name is appended as given, without escaping.
    out.append(FMethodName).append("</methodName>\r\n\r\n");
    AppendParams(*this, out);
    out.append("</methodCall>\r\n\r\n");
    return out;
}

std::string RpcMethodCall::GetResponseXml() const {
    // A fault code of 0 or below writes the normal parameter response, even if SetError set it.
    if (FFaultCode > 0)
        return GetFaultXml();
    std::string out = "<?xml version=\"1.0\"?>\r\n\r\n<methodResponse>\r\n\r\n";
    AppendParams(*this, out);
    out.append("</methodResponse>\r\n\r\n");
    return out;
}

std::string RpcMethodCall::GetFaultXml() const {
    std::string out = "<?xml version=\"1.0\"?>\r\n\r\n"
                      "<methodResponse>\r\n\r\n"
                      "   <fault>\r\n\r\n"
                      "      <value>\r\n\r\n"
                      "        <struct>\r\n\r\n"
                      "            <member>\r\n\r\n"
                      "               <name>faultCode</name>\r\n\r\n"
                      "               <value><int>";
    // Only the code is converted; FFaultText is inserted below as stored, without escaping.
    out.append(std::to_string(FFaultCode));
    out.append("</int></value>\r\n\r\n"
               "               </member>\r\n\r\n"
               "            <member>\r\n\r\n"
               "               <name>faultString</name>\r\n\r\n"
               "               <value><string>");
    out.append(FFaultText);
    out.append("</string></value>\r\n\r\n"
               "               </member>\r\n\r\n"
               "            </struct>\r\n\r\n"
               "         </value>\r\n\r\n"
               "      </fault>\r\n\r\n"
               "   </methodResponse>\r\n\r\n");
    return out;
}

std::string RpcMethodCall::MethodName() const {
    return FMethodName;
}
void RpcMethodCall::MethodName(const std::string& name) {
    FMethodName = name;
}

void RpcMethodCall::Clear() {
    RpcList::Clear();
    FMethodName.clear();
    // FFaultText is not reset here; only the code decides whether GetResponseXml writes a fault.
    FFaultCode = 0;
}

void RpcMethodCall::SetError(std::int32_t code, const std::string& message) {
    // Copied before Clear, so the message survives even if it refers to state that Clear empties.
    std::string text = message;
    // Clear drops the parameters and the method name, so a fault answer carries nothing else.
    Clear();
    FFaultCode = code;
    FFaultText = std::move(text);
}

// ---- Structs ---------------------------------------------------------------------------------

RpcStruct::~RpcStruct() = default;

int RpcStruct::Find(const std::string& name) const {
    // A linear scan from the front, so with repeated names the first match wins, e.g. names "a",
    // "A" give 0 for "a" and "A".
    for (size_t i = 0; i < FNames.size(); ++i)
        if (SameMemberName(FNames[i], name))
            return static_cast<int>(i);
    return -1;
}

int RpcStruct::FindOrRaise(const std::string& name) const {
    const int i = Find(name);
    if (i < 0)
        RaiseKey(name);
    return i;
}

// FNames and FItems must always be the same length with matching indexes; if the item push fails,
// the name is popped again to keep them paired.
void RpcStruct::Append(const std::string& name, std::unique_ptr<RpcStructItem> item) {
    FNames.push_back(name);
    try {
        FItems.push_back(std::move(item));
    } catch (...) {
        FNames.pop_back();
        throw;
    }
}

RpcStructItem& RpcStruct::AddMember(const std::string& name) {
    Append(name, std::make_unique<RpcStructItem>());
    // AddMember never checks for an existing name, so adding the same name twice gives two
    // members.
    return *FItems.back();
}

const std::vector<std::string>& RpcStruct::KeyList() const {
    return FNames;
}

RpcStructItem& RpcStruct::MemberByIndex(int index) const {
    if (index < 0 || index >= Count())
        RaiseIndex(index);
    return *FItems[static_cast<size_t>(index)];
}

void RpcStruct::SetMemberByIndex(int index, std::unique_ptr<RpcStructItem> item) {
    if (index < 0 || index >= Count())
        RaiseIndex(index);
    RequireReference(item, "SetMemberByIndex");
    auto& slot = FItems[static_cast<size_t>(index)];
    // Same single-owner guard as RpcList::SetItem.
    if (slot.get() == item.get()) {
        (void)item.release();
        return;
    }
    slot = std::move(item);
}

RpcStructItem& RpcStruct::MemberByName(const std::string& name) const {
    // FindOrRaise throws before any indexing, so the index used here is always in range.
    return *FItems[static_cast<size_t>(FindOrRaise(name))];
}

void RpcStruct::SetMemberByName(const std::string& name, std::unique_ptr<RpcStructItem> item) {
    SetMemberByIndex(FindOrRaise(name), std::move(item));
}

void RpcStruct::AddMemberInteger(const std::string& name, std::int32_t value) {
    AddMember(name).SetInteger(value);
}

void RpcStruct::AddMemberString(const std::string& name, const std::string& value) {
    AddMember(name).SetString(value);
}

void RpcStruct::AddMemberDouble(const std::string& name, double value) {
    AddMember(name).SetDouble(value);
}
void RpcStruct::AddMemberBoolean(const std::string& name, bool value) {
    AddMember(name).SetBoolean(value);
}

void RpcStruct::AddMemberArray(const std::string& name, RpcArrayPtr value) {
    RequireReference(value, "AddMemberArray");
    AddMember(name).SetArray(std::move(value));
}

void RpcStruct::AddMemberStruct(const std::string& name, RpcStructPtr value) {
    // Checked before AddMember, so an empty handle throws before a placeholder member is appended.
    RequireReference(value, "AddMemberStruct");
    AddMember(name).SetStruct(std::move(value));
}

void RpcStruct::AddMemberDateTime(const std::string& name, RpcDateTime value) {
    AddMember(name).SetDateTime(value);
}

void RpcStruct::AddMemberBase64(const std::string& name, const std::string& data) {
    AddMember(name).SetBase64(data);
}

void RpcStruct::AddMemberEncodedBase64(const std::string& name, const std::string& value) {
    AddMember(name).SetEncodedBase64(value);
}

void RpcStruct::AddMemberBase64FromFile(const std::string& name, const std::string& fileName) {
    // Built and loaded before Append, so a failed read leaves the struct without the new name or
    // member.
    auto item = std::make_unique<RpcStructItem>();
    item->LoadBase64FromFile(fileName);
    Append(name, std::move(item));
}

void RpcStruct::AddMemberBase64FromStream(const std::string& name, std::istream& stream) {
    auto item = std::make_unique<RpcStructItem>();
    item->LoadBase64FromStream(stream);
    Append(name, std::move(item));
}

bool RpcStruct::HasMember(const std::string& name) const {
    return Find(name) >= 0;
}

void RpcStruct::Delete(int index) {
    if (index < 0 || index >= Count())
        RaiseIndex(index);
    // Both vectors lose the same index, keeping name i paired with item i.
    FNames.erase(FNames.begin() + index);
    FItems.erase(FItems.begin() + index);
}

void RpcStruct::DeleteByName(const std::string& name) {
    // Only the first member with the name is removed; later duplicates stay.
    Delete(FindOrRaise(name));
}

void RpcStruct::Clear() {
    // Items are destroyed before the names are dropped; both vectors end up empty together.
    FItems.clear();
    FNames.clear();
}

int RpcStruct::Count() const {
    return static_cast<int>(FItems.size());
}

int RpcStruct::IndexOfName(const std::string& name) const {
    return FindOrRaise(name);
}

std::string RpcStruct::GetAsXml() const {
    std::string out;
    AppendStructXml(*this, out);
    return out;
}

void RpcStruct::AddMemberFromText(RpcDataType type, const std::string& name, const std::string& text) {
    // Converts before adding, so a failed conversion adds no member; unknown codes add nothing at
    // all.
    switch (type) {
    case dtDouble:
        AddMemberDouble(name, TextToRpcDouble(text));
        break;
    case dtInteger:
        AddMemberInteger(name, TextToRpcInteger(text));
        break;
    case dtString:
        AddMemberString(name, text);
        break;
    case dtBoolean:
        AddMemberBoolean(name, TextToRpcBoolean(text));
        break;
    case dtDateTime:
        AddMemberDateTime(name, Iso8601ToDateTime(text));
        break;
    case dtBase64:
        AddMemberEncodedBase64(name, text);
        break;
    default:
        break; // structs, arrays, faults and "no value" have no text form
    }
}
