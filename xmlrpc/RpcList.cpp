/*
 * Keeps the items of an array or method call in a vector of unique_ptr, so each item lives on the
 * heap and a reference from getItem stays valid when other items are added or deleted. Every
 * method that takes an index checks 0 <= index < count() first and raises before any change. The
 * addParam methods append a default item and then call its setter.
 */
#include "xmlrpc/RpcList.h"
#include "xmlrpc/RequireReference.h"

namespace XmlRpc {

RpcList::~RpcList() = default;

RpcArrayItem& RpcList::getItem(int index) const {
    if (index < 0 || index >= count())
        throw Core::ListIndexError::forIndex(index);
    return *items_[static_cast<size_t>(index)];
}

// The index is checked before the reference, so a bad index with an empty item raises
// ListIndexError.
void RpcList::setItem(int index, std::unique_ptr<RpcArrayItem> item) {
    if (index < 0 || index >= count())
        throw Core::ListIndexError::forIndex(index);
    requireReference(item, "SetItem");
    auto& slot = items_[static_cast<size_t>(index)];
    // Moving the same pointer into the slot would make the slot delete the very item it keeps, so
    // the argument gives up ownership instead.
    if (slot.get() == item.get()) {
        (void)item.release(); // the same item: it stays where it is, owned once
        return;
    }
    slot = std::move(item);
}

RpcArrayItem& RpcList::append() {
    items_.push_back(std::make_unique<RpcArrayItem>());
    return *items_.back();
}

void RpcList::append(std::unique_ptr<RpcArrayItem> item) {
    items_.push_back(std::move(item));
}

void RpcList::addParamString(const std::string& value) {
    append().setString(value);
}
void RpcList::addParamInteger(std::int32_t value) {
    append().setInteger(value);
}
void RpcList::addParamBoolean(bool value) {
    append().setBoolean(value);
}
void RpcList::addParamDouble(double value) {
    append().setDouble(value);
}

// Checked before append, so an empty reference adds no item.
void RpcList::addParamStruct(RpcStructPtr value) {
    requireReference(value, "AddParamStruct");
    append().setStruct(std::move(value));
}

void RpcList::addParamArray(RpcArrayPtr value) {
    requireReference(value, "AddParamArray");
    append().setArray(std::move(value));
}

void RpcList::addParamEncodedBase64(const std::string& value) {
    append().setEncodedBase64(value);
}

// Encoded once, like addMemberBase64: encoding the data twice would hand the peer Base64 text
// instead of the data.
void RpcList::addParamBase64(const std::string& data) {
    append().setBase64(data);
}

void RpcList::addParamBase64FromFile(const std::string& fileName) {
    // The item is loaded before it is appended, so a failed read leaves the list unchanged.
    auto item = std::make_unique<RpcArrayItem>();
    item->loadBase64FromFile(fileName);
    append(std::move(item));
}

void RpcList::addParamBase64FromStream(std::istream& stream) {
    auto item = std::make_unique<RpcArrayItem>();
    item->loadBase64FromStream(stream);
    append(std::move(item));
}

void RpcList::addParamDateTime(RpcDateTime value) {
    append().setDateTime(value);
}

void RpcList::clear() {
    items_.clear();
}

int RpcList::count() const {
    return static_cast<int>(items_.size());
}

void RpcList::deleteAt(int index) {
    if (index < 0 || index >= count())
        throw Core::ListIndexError::forIndex(index);
    // Later items shift down by one: deleting index 1 of three makes the old index 2 index 1.
    items_.erase(items_.begin() + index);
}

} // namespace XmlRpc
