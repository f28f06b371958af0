#pragma once
// An ordered list of owned items, the common part of arrays and method calls. Indexes are 0-based;
// bad indexes raise ListIndexError "List index out of bounds (%d)" and change nothing.

#include "xmlrpc/RpcItem.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace XmlRpc {

class RpcList {
public:
    RpcList() = default;
    RpcList(const RpcList&) = delete;
    RpcList& operator=(const RpcList&) = delete;
    virtual ~RpcList();

    RpcArrayItem& getItem(int index) const;
    // Replaces (and destroys) the item at the index, unless it is the same item.
    void setItem(int index, std::unique_ptr<RpcArrayItem> item);
    void addParamString(const std::string& value); // stored escaped
    void addParamInteger(std::int32_t value);
    void addParamBoolean(bool value);
    void addParamDouble(double value);
    void addParamStruct(RpcStructPtr value);
    void addParamArray(RpcArrayPtr value);
    void addParamEncodedBase64(const std::string& value);
    // The data is encoded once, as by setBase64.
    void addParamBase64(const std::string& data);
    // Nothing is added when the file or stream cannot be read.
    void addParamBase64FromFile(const std::string& fileName);
    void addParamBase64FromStream(std::istream& stream);
    void addParamDateTime(RpcDateTime value);
    // A method call also forgets its name and fault code here.
    virtual void clear();
    int count() const;
    void deleteAt(int index);

private:
    RpcArrayItem& append();
    void append(std::unique_ptr<RpcArrayItem> item);

    std::vector<std::unique_ptr<RpcArrayItem>> items_;
};

} // namespace XmlRpc
