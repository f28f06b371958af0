/*
 * Keeps a struct's members in two parallel vectors, names and owned items, where entry i of one
 * belongs to entry i of the other. Name lookups scan from the front with a letter-case fold. The
 * add methods append through addMember or append, and the from-text path converts the text before
 * appending. getAsXml hands the whole struct to the XML writer.
 */
#include "xmlrpc/RpcStruct.h"

#include "xmlrpc/RequireReference.h"
#include "xmlrpc/RpcNumberText.h"
#include "xmlrpc/RpcXmlWriter.h"

namespace XmlRpc {

namespace {

// Letter case of the Windows-1252 code page: ASCII letters, the Latin-1 letters (without the
// multiplication and division signs) and S, OE, Z, Y with their diacritics.
unsigned char foldCase(unsigned char c) {
    // Upper case goes to lower case by adding 32, as 'A' to 'a' or 0xC9 to 0xE9. 0xD7 is excluded,
    // and 0xDF lies outside the range, so it maps to itself.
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

bool sameMemberName(const std::string& a, const std::string& b) {
    // Lengths must match first, since the fold maps one byte to one byte. The comparison then goes
    // byte by byte.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldCase(static_cast<unsigned char>(a[i])) != foldCase(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

RpcStruct::~RpcStruct() = default;

int RpcStruct::find(const std::string& name) const {
    for (size_t i = 0; i < names_.size(); ++i)
        if (sameMemberName(names_[i], name))
            return static_cast<int>(i);
    return -1;
}

int RpcStruct::findOrRaise(const std::string& name) const {
    const int i = find(name);
    if (i < 0)
        throw XmlRpcError("Key [" + name + "] not found");
    return i;
}

void RpcStruct::append(const std::string& name, std::unique_ptr<RpcStructItem> item) {
    names_.push_back(name);
    // If the items push fails, the name just added is removed, keeping both vectors the same
    // length before the error passes on.
    try {
        items_.push_back(std::move(item));
    } catch (...) {
        names_.pop_back();
        throw;
    }
}

RpcStructItem& RpcStruct::addMember(const std::string& name) {
    append(name, std::make_unique<RpcStructItem>());
    // Items are held by unique_ptr, so the returned reference stays valid when the vector grows,
    // until the member is deleted, replaced or cleared.
    return *items_.back();
}

const std::vector<std::string>& RpcStruct::keyList() const {
    return names_;
}

RpcStructItem& RpcStruct::memberByIndex(int index) const {
    if (index < 0 || index >= count())
        throw Core::ListIndexError::forIndex(index);
    return *items_[static_cast<size_t>(index)];
}

void RpcStruct::setMemberByIndex(int index, std::unique_ptr<RpcStructItem> item) {
    // The index is checked before the item, so a bad index raises ListIndexError even when the
    // item is null.
    if (index < 0 || index >= count())
        throw Core::ListIndexError::forIndex(index);
    requireReference(item, "SetMemberByIndex");
    auto& slot = items_[static_cast<size_t>(index)];
    // Here the caller passed back the object the slot already owns. Move-assigning would reset the
    // slot with the same pointer, and reset deletes the old pointer, which is that very object.
    // Releasing the second owner leaves the slot untouched.
    if (slot.get() == item.get()) {
        (void)item.release();
        return;
    }
    slot = std::move(item);
}

RpcStructItem& RpcStruct::memberByName(const std::string& name) const {
    // findOrRaise raises XmlRpcError for a missing name before the vector is touched.
    return *items_[static_cast<size_t>(findOrRaise(name))];
}

void RpcStruct::setMemberByName(const std::string& name, std::unique_ptr<RpcStructItem> item) {
    setMemberByIndex(findOrRaise(name), std::move(item));
}

void RpcStruct::addMemberInteger(const std::string& name, std::int32_t value) {
    addMember(name).setInteger(value);
}

void RpcStruct::addMemberString(const std::string& name, const std::string& value) {
    addMember(name).setString(value);
}

void RpcStruct::addMemberDouble(const std::string& name, double value) {
    addMember(name).setDouble(value);
}
void RpcStruct::addMemberBoolean(const std::string& name, bool value) {
    addMember(name).setBoolean(value);
}

void RpcStruct::addMemberArray(const std::string& name, RpcArrayPtr value) {
    requireReference(value, "AddMemberArray");
    addMember(name).setArray(std::move(value));
}

void RpcStruct::addMemberStruct(const std::string& name, RpcStructPtr value) {
    requireReference(value, "AddMemberStruct");
    addMember(name).setStruct(std::move(value));
}

void RpcStruct::addMemberDateTime(const std::string& name, RpcDateTime value) {
    addMember(name).setDateTime(value);
}

void RpcStruct::addMemberBase64(const std::string& name, const std::string& data) {
    addMember(name).setBase64(data);
}

void RpcStruct::addMemberEncodedBase64(const std::string& name, const std::string& value) {
    addMember(name).setEncodedBase64(value);
}

void RpcStruct::addMemberBase64FromFile(const std::string& name, const std::string& fileName) {
    // A separate item is loaded first and appended only on success, unlike the other adders, which
    // append through addMember before setting the value.
    auto item = std::make_unique<RpcStructItem>();
    item->loadBase64FromFile(fileName);
    append(name, std::move(item));
}

void RpcStruct::addMemberBase64FromStream(const std::string& name, std::istream& stream) {
    auto item = std::make_unique<RpcStructItem>();
    item->loadBase64FromStream(stream);
    append(name, std::move(item));
}

bool RpcStruct::hasMember(const std::string& name) const {
    return find(name) >= 0;
}

void RpcStruct::deleteAt(int index) {
    if (index < 0 || index >= count())
        throw Core::ListIndexError::forIndex(index);
    // Both vectors lose the same index, so later members move down by one and their indexes
    // change.
    names_.erase(names_.begin() + index);
    items_.erase(items_.begin() + index);
}

void RpcStruct::deleteByName(const std::string& name) {
    deleteAt(findOrRaise(name));
}

void RpcStruct::clear() {
    items_.clear();
    names_.clear();
}

int RpcStruct::count() const {
    return static_cast<int>(items_.size());
}

int RpcStruct::indexOfName(const std::string& name) const {
    return findOrRaise(name);
}

std::string RpcStruct::getAsXml() const {
    std::string out;
    appendStructXml(*this, out);
    return out;
}

void RpcStruct::addMemberFromText(RpcDataType type, const std::string& name, const std::string& text) {
    // Each conversion runs before the member is appended, so text that fails to convert raises
    // ConversionError and adds no member. For example, "abc" as Integer leaves count unchanged.
    switch (type) {
    case RpcDataType::Double:
        addMemberDouble(name, textToRpcDouble(text));
        break;
    case RpcDataType::Integer:
        addMemberInteger(name, textToRpcInteger(text));
        break;
    case RpcDataType::String:
        addMemberString(name, text);
        break;
    case RpcDataType::Boolean:
        addMemberBoolean(name, textToRpcBoolean(text));
        break;
    case RpcDataType::DateTime:
        addMemberDateTime(name, iso8601ToDateTime(text));
        break;
    case RpcDataType::Base64:
        addMemberEncodedBase64(name, text);
        break;
    default:
        break; // structs, arrays, faults and "no value" have no text form
    }
}

} // namespace XmlRpc
