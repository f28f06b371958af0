#pragma once
// An ordered list of owned items, the common part of arrays and method calls. Indexes are 0-based;
// bad indexes raise ListIndexError "List index out of bounds (%d)" and change nothing.

#include "xmlrpc/RpcItem.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class RpcList {
public:
    RpcList() = default;
    RpcList(const RpcList&) = delete;
    RpcList& operator=(const RpcList&) = delete;
    virtual ~RpcList();

    RpcArrayItem& GetItem(int index) const;
    // Replaces (and destroys) the item at the index, unless it is the same item.
    void SetItem(int index, std::unique_ptr<RpcArrayItem> item);
    void AddParamString(const std::string& value); // stored escaped
    void AddParamInteger(std::int32_t value);
    void AddParamBoolean(bool value);
    void AddParamDouble(double value);
    void AddParamStruct(RpcStructPtr value);
    void AddParamArray(RpcArrayPtr value);
    void AddParamEncodedBase64(const std::string& value);
    // The data is encoded once, as by SetBase64.
    void AddParamBase64(const std::string& data);
    // Nothing is added when the file or stream cannot be read.
    void AddParamBase64FromFile(const std::string& fileName);
    void AddParamBase64FromStream(std::istream& stream);
    void AddParamDateTime(RpcDateTime value);
    // A method call also forgets its name and fault code here.
    virtual void Clear();
    int Count() const;
    void Delete(int index);

private:
    RpcArrayItem& Append();
    void Append(std::unique_ptr<RpcArrayItem> item);

    std::vector<std::unique_ptr<RpcArrayItem>> items_;
};
