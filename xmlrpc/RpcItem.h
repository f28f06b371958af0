#pragma once
// One XML-RPC value, the element type of arrays, method call parameters, struct members and
// call results.
//
// Handles: results, arrays, method calls and structs are reference counted through std::shared_ptr
// (RpcResultPtr, RpcArrayPtr, RpcMethodCallPtr, RpcStructPtr); create them with
// std::make_shared<RpcStruct>() and the like. Items inside a container are owned by it and handed
// out as plain references, valid until the container deletes, replaces or clears them or is
// destroyed. A struct or array must never contain itself.
//
// Strings are stored XML-escaped (SetString escapes, GetString unescapes); Base64 values are stored
// encoded. Getters check the type first and raise XmlRpcError ("Item is not a string type", ...)
// without changing the item.
//
// Nothing is locked: one thread at a time per object graph. Destroying a deeply nested value
// runs iteratively, so its depth does not bound the stack.

#include "xmlrpc/RpcDateTime.h"
#include "xmlrpc/XmlRpcError.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

// Value types. The numeric codes are part of the interface: the response reader passes them to
// AddMemberFromText / AddParamFromText.
enum class RpcDataType : std::uint8_t {
    Double = 0,
    Integer,
    String,
    Boolean,
    DateTime,
    Base64,
    Struct,
    Array,
    Error, // a fault (error code and message); only results carry one
    None,
};

class RpcArray;
class RpcStruct;
using RpcArrayPtr = std::shared_ptr<RpcArray>;
using RpcStructPtr = std::shared_ptr<RpcStruct>;

// A new item reads as the double 0. Every setter clears the item first.
class RpcItem {
public:
    RpcItem() = default;
    RpcItem(const RpcItem&) = delete;
    RpcItem& operator=(const RpcItem&) = delete;
    virtual ~RpcItem();

    std::string GetEscapedString() const;
    void SetEscapedString(const std::string& value);
    std::string GetString() const;
    void SetString(const std::string& value);
    std::int32_t GetInteger() const;
    void SetInteger(std::int32_t value);
    double GetDouble() const;
    void SetDouble(double value);
    bool GetBoolean() const;
    void SetBoolean(bool value);
    RpcDateTime GetDateTime() const;
    void SetDateTime(RpcDateTime value);
    // The decoded bytes.
    std::string GetBase64() const;
    // Stores the bytes encoded with EncodeBase64 (76-column lines).
    void SetBase64(const std::string& data);
    // A new reference to the carried array / struct.
    RpcArrayPtr GetArray() const;
    void SetArray(RpcArrayPtr value); // non-empty reference required
    RpcStructPtr GetStruct() const;
    // Non-empty reference required. A result reads a fault struct as a fault instead.
    virtual void SetStruct(RpcStructPtr value);
    std::string GetEncodedBase64() const;
    void SetEncodedBase64(const std::string& value);
    RpcDataType GetDataType() const;
    // Type None; the string and Base64 texts become empty, a carried struct or array is released.
    void Clear();
    bool IsArray() const;
    bool IsBase64() const;
    bool IsBoolean() const;
    bool IsDateTime() const;
    bool IsDouble() const;
    bool IsError() const;
    bool IsInteger() const;
    bool IsString() const;
    bool IsStruct() const;
    // SetBase64 with the whole content of the stream, read from its beginning.
    void LoadBase64FromStream(std::istream& stream);
    // Writes the decoded bytes at the stream's position; requires type Base64.
    void SaveBase64ToStream(std::ostream& stream);
    void LoadBase64FromFile(const std::string& fileName);
    // Requires type Base64 (checked before the file is created); an existing file is replaced.
    void SaveBase64ToFile(const std::string& fileName);

protected:
    // Clear, then the type; the setters' common first step.
    void Reset(RpcDataType type);
    void Require(RpcDataType type, const char* message) const;

private:
    // One field per kind of content, shared by the types of that kind, so that an answer of
    // many small values stays small in memory: the number of the numeric types, the text of a
    // string or Base64 value, the container of a struct or array.
    union Number {
        std::int32_t integer;
        double real; // also a date-time
        bool boolean;
    };

    RpcDataType dataType_ = RpcDataType::Double;
    Number number_{.real = 0};
    std::string text_;
    std::shared_ptr<void> container_; // an RpcStruct or an RpcArray, as dataType_ says
};

// Elements of arrays and parameters of method calls.
class RpcArrayItem final : public RpcItem {};

// Members of structs (the struct keeps the name beside the item).
class RpcStructItem final : public RpcItem {};
