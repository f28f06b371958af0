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

class RpcStruct final {
public:
    RpcStruct() = default;
    RpcStruct(const RpcStruct&) = delete;
    RpcStruct& operator=(const RpcStruct&) = delete;
    ~RpcStruct();

    // Appends a member whose item reads as the double 0 until set.
    RpcStructItem& AddMember(const std::string& name);
    // The struct's own name list: entry i names member i.
    const std::vector<std::string>& KeyList() const;
    RpcStructItem& MemberByIndex(int index) const;
    void SetMemberByIndex(int index, std::unique_ptr<RpcStructItem> item);
    RpcStructItem& MemberByName(const std::string& name) const;
    void SetMemberByName(const std::string& name, std::unique_ptr<RpcStructItem> item);
    void AddMemberInteger(const std::string& name, std::int32_t value);
    void AddMemberString(const std::string& name, const std::string& value);
    void AddMemberDouble(const std::string& name, double value);
    void AddMemberBoolean(const std::string& name, bool value);
    void AddMemberArray(const std::string& name, RpcArrayPtr value);
    void AddMemberStruct(const std::string& name, RpcStructPtr value);
    void AddMemberDateTime(const std::string& name, RpcDateTime value);
    void AddMemberBase64(const std::string& name, const std::string& data);
    void AddMemberEncodedBase64(const std::string& name, const std::string& value);
    // Nothing is added when the file or stream cannot be read.
    void AddMemberBase64FromFile(const std::string& name, const std::string& fileName);
    void AddMemberBase64FromStream(const std::string& name, std::istream& stream);
    bool HasMember(const std::string& name) const;
    void Delete(int index);
    void DeleteByName(const std::string& name);
    void Clear();
    int Count() const;
    int IndexOfName(const std::string& name) const;
    // The struct value text ("<value>" ... "</value>" CR LF).
    std::string GetAsXml() const;
    // Appends a member converted from text by its type code (see RpcArray::AddParamFromText).
    void AddMemberFromText(RpcDataType type, const std::string& name, const std::string& text);

private:
    int Find(const std::string& name) const; // -1 when missing
    int FindOrRaise(const std::string& name) const;
    void Append(const std::string& name, std::unique_ptr<RpcStructItem> item);

    std::vector<std::string> names_;
    std::vector<std::unique_ptr<RpcStructItem>> items_;
};

// Name comparison of struct lookups: equal without regard to letter case, Windows-1252 letters.
bool SameMemberName(const std::string& a, const std::string& b);
