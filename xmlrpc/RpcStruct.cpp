#include "xmlrpc/RpcStruct.h"

#include "xmlrpc/RequireReference.h"
#include "xmlrpc/RpcNumberText.h"
#include "xmlrpc/RpcXmlWriter.h"

namespace {

// Letter case of the Windows-1252 code page: ASCII letters, the Latin-1 letters (without the
// multiplication and division signs) and S, OE, Z, Y with their diacritics.
unsigned char FoldCase(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return static_cast<unsigned char>(c + 32);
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

} // namespace

bool SameMemberName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

RpcStruct::~RpcStruct() = default;

int RpcStruct::Find(const std::string& name) const {
    for (size_t i = 0; i < names_.size(); ++i)
        if (SameMemberName(names_[i], name))
            return static_cast<int>(i);
    return -1;
}

int RpcStruct::FindOrRaise(const std::string& name) const {
    const int i = Find(name);
    if (i < 0)
        throw XmlRpcError("Key [" + name + "] not found");
    return i;
}

void RpcStruct::Append(const std::string& name, std::unique_ptr<RpcStructItem> item) {
    names_.push_back(name);
    try {
        items_.push_back(std::move(item));
    } catch (...) {
        names_.pop_back();
        throw;
    }
}

RpcStructItem& RpcStruct::AddMember(const std::string& name) {
    Append(name, std::make_unique<RpcStructItem>());
    return *items_.back();
}

const std::vector<std::string>& RpcStruct::KeyList() const {
    return names_;
}

RpcStructItem& RpcStruct::MemberByIndex(int index) const {
    if (index < 0 || index >= Count())
        throw ListIndexError::ForIndex(index);
    return *items_[static_cast<size_t>(index)];
}

void RpcStruct::SetMemberByIndex(int index, std::unique_ptr<RpcStructItem> item) {
    if (index < 0 || index >= Count())
        throw ListIndexError::ForIndex(index);
    RequireReference(item, "SetMemberByIndex");
    auto& slot = items_[static_cast<size_t>(index)];
    if (slot.get() == item.get()) {
        (void)item.release();
        return;
    }
    slot = std::move(item);
}

RpcStructItem& RpcStruct::MemberByName(const std::string& name) const {
    return *items_[static_cast<size_t>(FindOrRaise(name))];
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
        throw ListIndexError::ForIndex(index);
    names_.erase(names_.begin() + index);
    items_.erase(items_.begin() + index);
}

void RpcStruct::DeleteByName(const std::string& name) {
    Delete(FindOrRaise(name));
}

void RpcStruct::Clear() {
    items_.clear();
    names_.clear();
}

int RpcStruct::Count() const {
    return static_cast<int>(items_.size());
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
    switch (type) {
    case RpcDataType::Double:
        AddMemberDouble(name, TextToRpcDouble(text));
        break;
    case RpcDataType::Integer:
        AddMemberInteger(name, TextToRpcInteger(text));
        break;
    case RpcDataType::String:
        AddMemberString(name, text);
        break;
    case RpcDataType::Boolean:
        AddMemberBoolean(name, TextToRpcBoolean(text));
        break;
    case RpcDataType::DateTime:
        AddMemberDateTime(name, Iso8601ToDateTime(text));
        break;
    case RpcDataType::Base64:
        AddMemberEncodedBase64(name, text);
        break;
    default:
        break; // structs, arrays, faults and "no value" have no text form
    }
}
