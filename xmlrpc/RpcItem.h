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
// Strings are stored XML-escaped (setString escapes, getString unescapes); Base64 values are stored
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

namespace XmlRpc {

// Value types. The numeric codes are part of the interface: the response reader passes them to
// addMemberFromText / addParamFromText.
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

    std::string getEscapedString() const;
    void setEscapedString(const std::string& value);
    std::string getString() const;
    void setString(const std::string& value);
    std::int32_t getInteger() const;
    void setInteger(std::int32_t value);
    double getDouble() const;
    void setDouble(double value);
    bool getBoolean() const;
    void setBoolean(bool value);
    RpcDateTime getDateTime() const;
    void setDateTime(RpcDateTime value);
    // The decoded bytes.
    std::string getBase64() const;
    // Stores the bytes encoded with encodeBase64 (76-column lines).
    void setBase64(const std::string& data);
    // A new reference to the carried array / struct.
    RpcArrayPtr getArray() const;
    void setArray(RpcArrayPtr value); // non-empty reference required
    RpcStructPtr getStruct() const;
    // Non-empty reference required. A result reads a fault struct as a fault instead.
    virtual void setStruct(RpcStructPtr value);
    std::string getEncodedBase64() const;
    void setEncodedBase64(const std::string& value);
    RpcDataType getDataType() const;
    // Type None; the string and Base64 texts become empty, a carried struct or array is released.
    void clear();
    bool isArray() const;
    bool isBase64() const;
    bool isBoolean() const;
    bool isDateTime() const;
    bool isDouble() const;
    bool isError() const;
    bool isInteger() const;
    bool isString() const;
    bool isStruct() const;
    // setBase64 with the whole content of the stream, read from its beginning.
    void loadBase64FromStream(std::istream& stream);
    // Writes the decoded bytes at the stream's position; requires type Base64.
    void saveBase64ToStream(std::ostream& stream);
    void loadBase64FromFile(const std::string& fileName);
    // Requires type Base64 (checked before the file is created); an existing file is replaced.
    void saveBase64ToFile(const std::string& fileName);

protected:
    // Clear, then the type; the setters' common first step.
    void reset(RpcDataType type);
    void require(RpcDataType type, const char* message) const;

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

} // namespace XmlRpc
