#pragma once
// The XML-RPC value model: items (one value each), call results, arrays, method calls and structs,
// and the documents they write.
//
// Handles: results, arrays, method calls and structs are reference counted through
// std::shared_ptr to their interface (RpcResultPtr, RpcArrayPtr, RpcMethodCallPtr,
// RpcStructPtr); create them with std::make_shared<RpcStruct>() and the like. Items inside a
// container are owned by it and handed out as plain references, valid until the container deletes,
// replaces or clears them or is destroyed. A struct or array must never contain itself.
//
// Strings are stored XML-escaped (SetString escapes, GetString unescapes); Base64 values are stored
// encoded. Getters check the type first and raise XmlRpcError ("Item is not a string type", ...)
// without changing the item.
//
// Nothing is locked: one thread at a time per object graph. Destroying a deeply nested value
// runs iteratively, so its depth does not bound the stack.

#include "XmlRpcCommon.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// The exception class of the value model; it carries the message only.
class XmlRpcError final : public Exception {
public:
    using Exception::Exception;
};

// Value types. The numeric codes are part of the interface: the response reader passes them to
// AddMemberFromText / AddParamFromText.
enum RpcDataType : std::uint8_t {
    dtDouble = 0,
    dtInteger = 1,
    dtString = 2,
    dtBoolean = 3,
    dtDateTime = 4,
    dtBase64 = 5,
    dtStruct = 6,
    dtArray = 7,
    dtError = 8, // a fault (error code and message); only results carry one
    dtNone = 9,
};

class RpcArrayInterface;
class RpcStructInterface;
class RpcResultInterface;
class RpcMethodCallInterface;
class RpcArrayItem;
class RpcStructItem;

using RpcArrayPtr = std::shared_ptr<RpcArrayInterface>;
using RpcStructPtr = std::shared_ptr<RpcStructInterface>;
using RpcResultPtr = std::shared_ptr<RpcResultInterface>;
using RpcMethodCallPtr = std::shared_ptr<RpcMethodCallInterface>;

// ---------------------------------------------------------------------------------------------
// Items

// The operations of every item, in their documented order. Every setter clears the item first.
class RpcItemInterface {
public:
    virtual ~RpcItemInterface() = default;

    virtual std::string GetEscapedString() const = 0;
    virtual void SetEscapedString(const std::string& value) = 0;
    virtual std::string GetString() const = 0;
    virtual void SetString(const std::string& value) = 0;
    virtual std::int32_t GetInteger() const = 0;
    virtual void SetInteger(std::int32_t value) = 0;
    virtual double GetDouble() const = 0;
    virtual void SetDouble(double value) = 0;
    virtual bool GetBoolean() const = 0;
    virtual void SetBoolean(bool value) = 0;
    virtual RpcDateTime GetDateTime() const = 0;
    virtual void SetDateTime(RpcDateTime value) = 0;
    // The decoded bytes.
    virtual std::string GetBase64() const = 0;
    // Stores the bytes encoded with EncodeBase64 (76-column lines).
    virtual void SetBase64(const std::string& data) = 0;
    // A new reference to the carried array / struct.
    virtual RpcArrayPtr GetArray() const = 0;
    virtual void SetArray(RpcArrayPtr value) = 0; // non-empty reference required
    virtual RpcStructPtr GetStruct() const = 0;
    virtual void SetStruct(RpcStructPtr value) = 0; // non-empty reference required
    virtual std::string GetEncodedBase64() const = 0;
    virtual void SetEncodedBase64(const std::string& value) = 0;
    virtual RpcDataType GetDataType() const = 0;
    // Type dtNone; the string and Base64 texts become empty, a carried struct or array is released.
    virtual void Clear() = 0;
    virtual bool IsArray() const = 0;
    virtual bool IsBase64() const = 0;
    virtual bool IsBoolean() const = 0;
    virtual bool IsDateTime() const = 0;
    virtual bool IsDouble() const = 0;
    virtual bool IsError() const = 0;
    virtual bool IsInteger() const = 0;
    virtual bool IsString() const = 0;
    virtual bool IsStruct() const = 0;
    // SetBase64 with the whole content of the stream, read from its beginning.
    virtual void LoadBase64FromStream(std::istream& stream) = 0;
    // Writes the decoded bytes at the stream's position; requires dtBase64.
    virtual void SaveBase64ToStream(std::ostream& stream) = 0;
    virtual void LoadBase64FromFile(const std::string& fileName) = 0;
    // Requires dtBase64 (checked before the file is created); an existing file is replaced.
    virtual void SaveBase64ToFile(const std::string& fileName) = 0;
};

// The result of a call: an item that may also hold a fault.
class RpcResultInterface : public virtual RpcItemInterface {
public:
    virtual std::int32_t GetErrorCode() const = 0;
    virtual std::string GetErrorMessage() const = 0;
    virtual void SetError(std::int32_t code, const std::string& message) = 0;
    // The fourth operation, IsError, is the one of RpcItemInterface.
};

// A new item reads as the double 0.
class RpcItem : public virtual RpcItemInterface {
public:
    RpcItem() = default;
    RpcItem(const RpcItem&) = delete;
    RpcItem& operator=(const RpcItem&) = delete;
    ~RpcItem() override;

    std::string GetEscapedString() const override;
    void SetEscapedString(const std::string& value) override;
    std::string GetString() const override;
    void SetString(const std::string& value) override;
    std::int32_t GetInteger() const override;
    void SetInteger(std::int32_t value) override;
    double GetDouble() const override;
    void SetDouble(double value) override;
    bool GetBoolean() const override;
    void SetBoolean(bool value) override;
    RpcDateTime GetDateTime() const override;
    void SetDateTime(RpcDateTime value) override;
    std::string GetBase64() const override;
    void SetBase64(const std::string& data) override;
    RpcArrayPtr GetArray() const override;
    void SetArray(RpcArrayPtr value) override;
    RpcStructPtr GetStruct() const override;
    void SetStruct(RpcStructPtr value) override;
    std::string GetEncodedBase64() const override;
    void SetEncodedBase64(const std::string& value) override;
    RpcDataType GetDataType() const override;
    void Clear() override;
    bool IsArray() const override;
    bool IsBase64() const override;
    bool IsBoolean() const override;
    bool IsDateTime() const override;
    bool IsDouble() const override;
    bool IsError() const override;
    bool IsInteger() const override;
    bool IsString() const override;
    bool IsStruct() const override;
    void LoadBase64FromStream(std::istream& stream) override;
    void SaveBase64ToStream(std::ostream& stream) override;
    void LoadBase64FromFile(const std::string& fileName) override;
    void SaveBase64ToFile(const std::string& fileName) override;

protected:
    // Clear, then the type; the setters' common first step.
    void Reset(RpcDataType type);
    void Require(RpcDataType type, const char* message) const;

    RpcDataType FDataType = dtDouble;
    std::string FString;
    std::int32_t FInteger = 0;
    double FDouble = 0;
    bool FBoolean = false;
    RpcDateTime FDateTime = 0;
    std::string FBase64;
    RpcStructPtr FStruct;
    RpcArrayPtr FArray;
};

// Elements of arrays and parameters of method calls.
class RpcArrayItem final : public RpcItem {};

// Members of structs (the struct keeps the name beside the item).
class RpcStructItem final : public RpcItem {};

class RpcResult final : public RpcItem, public RpcResultInterface {
public:
    std::int32_t GetErrorCode() const override;
    std::string GetErrorMessage() const override;
    void SetError(std::int32_t code, const std::string& message) override;
    // A struct with a "faultCode" member (any letter case) becomes a fault with the integer
    // "faultCode" and the string "faultString"; both are read before anything changes, so a
    // malformed fault struct raises and leaves the result as it was.
    void SetStruct(RpcStructPtr value) override;

private:
    std::int32_t FErrorCode = 0;
    std::string FErrorMessage;
};

// ---------------------------------------------------------------------------------------------
// Arrays and method calls

// An ordered list of owned items; indexes are 0-based. Bad indexes raise ListIndexError
// "List index out of bounds (%d)" and change nothing.
class RpcListInterface {
public:
    virtual ~RpcListInterface() = default;

    virtual RpcArrayItem& GetItem(int index) const = 0;
    // Replaces (and destroys) the item at the index, unless it is the same item.
    virtual void SetItem(int index, std::unique_ptr<RpcArrayItem> item) = 0;
    virtual void AddParamString(const std::string& value) = 0; // stored escaped
    virtual void AddParamInteger(std::int32_t value) = 0;
    virtual void AddParamBoolean(bool value) = 0;
    virtual void AddParamDouble(double value) = 0;
    virtual void AddParamStruct(RpcStructPtr value) = 0;
    virtual void AddParamArray(RpcArrayPtr value) = 0;
    virtual void AddParamEncodedBase64(const std::string& value) = 0;
    // The data is encoded once, as by SetBase64.
    virtual void AddParamBase64(const std::string& data) = 0;
    // Nothing is added when the file or stream cannot be read.
    virtual void AddParamBase64FromFile(const std::string& fileName) = 0;
    virtual void AddParamBase64FromStream(std::istream& stream) = 0;
    virtual void AddParamDateTime(RpcDateTime value) = 0;
    virtual void Clear() = 0;
    virtual int Count() const = 0;
    virtual void Delete(int index) = 0;
};

class RpcArrayInterface : public virtual RpcListInterface {
public:
    // The array value text ("<value>" ... "</value>" CR LF).
    virtual std::string GetAsXml() const = 0;
    // Appends an item converted from text by its type code (see RpcDataType); codes 6 to 9 add
    // nothing. A text that does not convert raises ConversionError and adds nothing.
    virtual void AddParamFromText(RpcDataType type, const std::string& text) = 0;
};

class RpcMethodCallInterface : public virtual RpcListInterface {
public:
    virtual std::string GetRequestXml() const = 0;
    // The fault document when the fault code is greater than 0.
    virtual std::string GetResponseXml() const = 0;
    virtual std::string GetFaultXml() const = 0;
    virtual std::string MethodName() const = 0;
    virtual void MethodName(const std::string& name) = 0;
    // Clear (here: also the method name and fault code; the fault text stays) is the operation of
    // RpcListInterface.
    virtual void SetError(std::int32_t code, const std::string& message) = 0;
};

class RpcList : public virtual RpcListInterface {
public:
    RpcList() = default;
    RpcList(const RpcList&) = delete;
    RpcList& operator=(const RpcList&) = delete;
    ~RpcList() override;

    RpcArrayItem& GetItem(int index) const override;
    void SetItem(int index, std::unique_ptr<RpcArrayItem> item) override;
    void AddParamString(const std::string& value) override;
    void AddParamInteger(std::int32_t value) override;
    void AddParamBoolean(bool value) override;
    void AddParamDouble(double value) override;
    void AddParamStruct(RpcStructPtr value) override;
    void AddParamArray(RpcArrayPtr value) override;
    void AddParamEncodedBase64(const std::string& value) override;
    void AddParamBase64(const std::string& data) override;
    void AddParamBase64FromFile(const std::string& fileName) override;
    void AddParamBase64FromStream(std::istream& stream) override;
    void AddParamDateTime(RpcDateTime value) override;
    void Clear() override;
    int Count() const override;
    void Delete(int index) override;

protected:
    RpcArrayItem& Append();
    void Append(std::unique_ptr<RpcArrayItem> item);

    std::vector<std::unique_ptr<RpcArrayItem>> FItems;
};

class RpcArray final : public RpcList, public RpcArrayInterface {
public:
    std::string GetAsXml() const override;
    void AddParamFromText(RpcDataType type, const std::string& text) override;
};

// A method call: name, parameters and, for a fault answer, fault code and text.
class RpcMethodCall final : public RpcList, public RpcMethodCallInterface {
public:
    std::string GetRequestXml() const override;
    std::string GetResponseXml() const override;
    std::string GetFaultXml() const override;
    std::string MethodName() const override;
    void MethodName(const std::string& name) override;
    void Clear() override;
    void SetError(std::int32_t code, const std::string& message) override;

private:
    std::string FMethodName;
    std::int32_t FFaultCode = 0;
    std::string FFaultText;
};

// ---------------------------------------------------------------------------------------------
// Structs

// An ordered list of named members; names may repeat. Lookups by name take the first member whose
// name is equal without regard to letter case (Windows-1252 letters); a missing name raises
// XmlRpcError "Key [%s] not found", a bad index ListIndexError "List index out of bounds (%d)".
class RpcStructInterface {
public:
    virtual ~RpcStructInterface() = default;

    // Appends a member whose item reads as the double 0 until set.
    virtual RpcStructItem& AddMember(const std::string& name) = 0;
    // The struct's own name list: entry i names member i.
    virtual const std::vector<std::string>& KeyList() const = 0;
    virtual RpcStructItem& MemberByIndex(int index) const = 0;
    virtual void SetMemberByIndex(int index, std::unique_ptr<RpcStructItem> item) = 0;
    virtual RpcStructItem& MemberByName(const std::string& name) const = 0;
    virtual void SetMemberByName(const std::string& name, std::unique_ptr<RpcStructItem> item) = 0;
    virtual void AddMemberInteger(const std::string& name, std::int32_t value) = 0;
    virtual void AddMemberString(const std::string& name, const std::string& value) = 0;
    virtual void AddMemberDouble(const std::string& name, double value) = 0;
    virtual void AddMemberBoolean(const std::string& name, bool value) = 0;
    virtual void AddMemberArray(const std::string& name, RpcArrayPtr value) = 0;
    virtual void AddMemberStruct(const std::string& name, RpcStructPtr value) = 0;
    virtual void AddMemberDateTime(const std::string& name, RpcDateTime value) = 0;
    virtual void AddMemberBase64(const std::string& name, const std::string& data) = 0;
    virtual void AddMemberEncodedBase64(const std::string& name, const std::string& value) = 0;
    // Nothing is added when the file or stream cannot be read.
    virtual void AddMemberBase64FromFile(const std::string& name, const std::string& fileName) = 0;
    virtual void AddMemberBase64FromStream(const std::string& name, std::istream& stream) = 0;
    virtual bool HasMember(const std::string& name) const = 0;
    virtual void Delete(int index) = 0;
    virtual void DeleteByName(const std::string& name) = 0;
    virtual void Clear() = 0;
    virtual int Count() const = 0;
    virtual int IndexOfName(const std::string& name) const = 0;
    // The struct value text ("<value>" ... "</value>" CR LF).
    virtual std::string GetAsXml() const = 0;
    // Appends a member converted from text by its type code (see RpcArrayInterface::AddParamFromText).
    virtual void AddMemberFromText(RpcDataType type, const std::string& name, const std::string& text) = 0;
};

class RpcStruct final : public RpcStructInterface {
public:
    RpcStruct() = default;
    RpcStruct(const RpcStruct&) = delete;
    RpcStruct& operator=(const RpcStruct&) = delete;
    ~RpcStruct() override;

    RpcStructItem& AddMember(const std::string& name) override;
    const std::vector<std::string>& KeyList() const override;
    RpcStructItem& MemberByIndex(int index) const override;
    void SetMemberByIndex(int index, std::unique_ptr<RpcStructItem> item) override;
    RpcStructItem& MemberByName(const std::string& name) const override;
    void SetMemberByName(const std::string& name, std::unique_ptr<RpcStructItem> item) override;
    void AddMemberInteger(const std::string& name, std::int32_t value) override;
    void AddMemberString(const std::string& name, const std::string& value) override;
    void AddMemberDouble(const std::string& name, double value) override;
    void AddMemberBoolean(const std::string& name, bool value) override;
    void AddMemberArray(const std::string& name, RpcArrayPtr value) override;
    void AddMemberStruct(const std::string& name, RpcStructPtr value) override;
    void AddMemberDateTime(const std::string& name, RpcDateTime value) override;
    void AddMemberBase64(const std::string& name, const std::string& data) override;
    void AddMemberEncodedBase64(const std::string& name, const std::string& value) override;
    void AddMemberBase64FromFile(const std::string& name, const std::string& fileName) override;
    void AddMemberBase64FromStream(const std::string& name, std::istream& stream) override;
    bool HasMember(const std::string& name) const override;
    void Delete(int index) override;
    void DeleteByName(const std::string& name) override;
    void Clear() override;
    int Count() const override;
    int IndexOfName(const std::string& name) const override;
    std::string GetAsXml() const override;
    void AddMemberFromText(RpcDataType type, const std::string& name, const std::string& text) override;

private:
    int Find(const std::string& name) const; // -1 when missing
    int FindOrRaise(const std::string& name) const;
    void Append(const std::string& name, std::unique_ptr<RpcStructItem> item);

    std::vector<std::string> FNames;
    std::vector<std::unique_ptr<RpcStructItem>> FItems;
};

// Name comparison of struct lookups: equal without regard to letter case, Windows-1252 letters.
bool SameMemberName(const std::string& a, const std::string& b);
