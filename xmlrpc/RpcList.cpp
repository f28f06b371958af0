#include "xmlrpc/RpcList.h"
#include "xmlrpc/RequireReference.h"

RpcList::~RpcList() = default;

RpcArrayItem& RpcList::GetItem(int index) const {
    if (index < 0 || index >= Count())
        throw ListIndexError::ForIndex(index);
    return *items_[static_cast<size_t>(index)];
}

void RpcList::SetItem(int index, std::unique_ptr<RpcArrayItem> item) {
    if (index < 0 || index >= Count())
        throw ListIndexError::ForIndex(index);
    RequireReference(item, "SetItem");
    auto& slot = items_[static_cast<size_t>(index)];
    if (slot.get() == item.get()) {
        (void)item.release(); // the same item: it stays where it is, owned once
        return;
    }
    slot = std::move(item);
}

RpcArrayItem& RpcList::Append() {
    items_.push_back(std::make_unique<RpcArrayItem>());
    return *items_.back();
}

void RpcList::Append(std::unique_ptr<RpcArrayItem> item) {
    items_.push_back(std::move(item));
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
    items_.clear();
}

int RpcList::Count() const {
    return static_cast<int>(items_.size());
}

void RpcList::Delete(int index) {
    if (index < 0 || index >= Count())
        throw ListIndexError::ForIndex(index);
    items_.erase(items_.begin() + index);
}
