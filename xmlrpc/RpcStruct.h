#pragma once
// An XML-RPC struct: an ordered list of named members; names may repeat. Lookups by name take the
// first member whose name is equal without regard to letter case (Windows-1252 letters); a missing
// name raises XmlRpcError "Key [%s] not found", a bad index ListIndexError "List index out of
// bounds (%d)".

#include "xmlrpc/RpcItem.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace XmlRpc {

class RpcStruct final {
public:
    RpcStruct() = default;
    RpcStruct(const RpcStruct&) = delete;
    RpcStruct& operator=(const RpcStruct&) = delete;
    ~RpcStruct();

    // Appends a member whose item reads as the double 0 until set.
    RpcStructItem& addMember(const std::string& name);
    // The struct's own name list: entry i names member i.
    const std::vector<std::string>& keyList() const;
    RpcStructItem& memberByIndex(int index) const;
    void setMemberByIndex(int index, std::unique_ptr<RpcStructItem> item);
    RpcStructItem& memberByName(const std::string& name) const;
    void setMemberByName(const std::string& name, std::unique_ptr<RpcStructItem> item);
    void addMemberInteger(const std::string& name, std::int32_t value);
    void addMemberString(const std::string& name, const std::string& value);
    void addMemberDouble(const std::string& name, double value);
    void addMemberBoolean(const std::string& name, bool value);
    void addMemberArray(const std::string& name, RpcArrayPtr value);
    void addMemberStruct(const std::string& name, RpcStructPtr value);
    void addMemberDateTime(const std::string& name, RpcDateTime value);
    void addMemberBase64(const std::string& name, const std::string& data);
    void addMemberEncodedBase64(const std::string& name, const std::string& value);
    // Nothing is added when the file or stream cannot be read.
    void addMemberBase64FromFile(const std::string& name, const std::string& fileName);
    void addMemberBase64FromStream(const std::string& name, std::istream& stream);
    bool hasMember(const std::string& name) const;
    void deleteAt(int index);
    void deleteByName(const std::string& name);
    void clear();
    int count() const;
    int indexOfName(const std::string& name) const;
    // The struct value text ("<value>" ... "</value>" CR LF).
    std::string getAsXml() const;
    // Appends a member converted from text by its type code (see RpcArray::addParamFromText).
    void addMemberFromText(RpcDataType type, const std::string& name, const std::string& text);

private:
    int find(const std::string& name) const; // -1 when missing
    int findOrRaise(const std::string& name) const;
    void append(const std::string& name, std::unique_ptr<RpcStructItem> item);

    std::vector<std::string> names_;
    std::vector<std::unique_ptr<RpcStructItem>> items_;
};

// Name comparison of struct lookups: equal without regard to letter case, Windows-1252 letters.
bool sameMemberName(const std::string& a, const std::string& b);

} // namespace XmlRpc
