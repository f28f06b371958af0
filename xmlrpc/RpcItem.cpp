#include "xmlrpc/RpcItem.h"

#include "text/Base64.h"
#include "xmlrpc/RequireReference.h"
#include "xmlrpc/StreamText.h"
#include "xmlrpc/XmlEscape.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

// Nested structs and arrays are released through a queue drained by the outermost release only:
// destroying a value nested 100,000 levels deep then takes a loop, not 100,000 stack frames of
// destructors (each item's release would otherwise destroy the next container inside). The queue
// lives in the outermost release's frame, so no thread-local object needs destroying at exit.
thread_local std::vector<std::shared_ptr<void>>* pendingReleases = nullptr;

void ReleaseNested(std::shared_ptr<void> ref) noexcept {
    if (!ref || ref.use_count() > 1)
        return; // not the last reference: dropping it destroys nothing
    if (pendingReleases) {
        pendingReleases->push_back(std::move(ref));
        return;
    }
    std::vector<std::shared_ptr<void>> pending;
    pendingReleases = &pending;
    ref.reset(); // may queue the containers nested in this one
    while (!pending.empty()) {
        std::shared_ptr<void> last = std::move(pending.back());
        pending.pop_back();
        last.reset();
    }
    pendingReleases = nullptr;
}

} // namespace

RpcItem::~RpcItem() {
    ReleaseNested(std::move(container_));
}

void RpcItem::Require(RpcDataType type, const char* message) const {
    if (dataType_ != type)
        throw XmlRpcError(message);
}

void RpcItem::Reset(RpcDataType type) {
    Clear();
    dataType_ = type;
}

void RpcItem::Clear() {
    dataType_ = RpcDataType::None;
    text_.clear();
    ReleaseNested(std::move(container_));
}

std::string RpcItem::GetEscapedString() const {
    Require(RpcDataType::String, "Item is not a string type");
    return text_;
}

void RpcItem::SetEscapedString(const std::string& value) {
    std::string stored = value; // copied first: value may be this item's own text
    Reset(RpcDataType::String);
    text_ = std::move(stored);
}

std::string RpcItem::GetString() const {
    Require(RpcDataType::String, "Item is not a string type");
    return UnescapeXml(text_);
}

void RpcItem::SetString(const std::string& value) {
    std::string stored = EscapeXml(value);
    Reset(RpcDataType::String);
    text_ = std::move(stored);
}

std::int32_t RpcItem::GetInteger() const {
    Require(RpcDataType::Integer, "Item is not a integer type");
    return number_.integer;
}

void RpcItem::SetInteger(std::int32_t value) {
    Reset(RpcDataType::Integer);
    number_.integer = value;
}

double RpcItem::GetDouble() const {
    Require(RpcDataType::Double, "Item is not a double type");
    return number_.real;
}

void RpcItem::SetDouble(double value) {
    Reset(RpcDataType::Double);
    number_.real = value;
}

bool RpcItem::GetBoolean() const {
    Require(RpcDataType::Boolean, "Item is not a boolean type");
    return number_.boolean;
}

void RpcItem::SetBoolean(bool value) {
    Reset(RpcDataType::Boolean);
    number_.boolean = value;
}

RpcDateTime RpcItem::GetDateTime() const {
    Require(RpcDataType::DateTime, "Item is not a date type");
    return number_.real;
}

void RpcItem::SetDateTime(RpcDateTime value) {
    Reset(RpcDataType::DateTime);
    number_.real = value;
}

std::string RpcItem::GetBase64() const {
    Require(RpcDataType::Base64, "Item is not a base64 type");
    return DecodeBase64(text_);
}

void RpcItem::SetBase64(const std::string& data) {
    std::string stored = EncodeBase64(data);
    Reset(RpcDataType::Base64);
    text_ = std::move(stored);
}

RpcArrayPtr RpcItem::GetArray() const {
    Require(RpcDataType::Array, "Item is not a array type");
    return std::static_pointer_cast<RpcArray>(container_);
}

void RpcItem::SetArray(RpcArrayPtr value) {
    RequireReference(value, "SetArray");
    Reset(RpcDataType::Array);
    container_ = std::move(value);
}

RpcStructPtr RpcItem::GetStruct() const {
    Require(RpcDataType::Struct, "Item is not a struct type");
    return std::static_pointer_cast<RpcStruct>(container_);
}

void RpcItem::SetStruct(RpcStructPtr value) {
    RequireReference(value, "SetStruct");
    Reset(RpcDataType::Struct);
    container_ = std::move(value);
}

std::string RpcItem::GetEncodedBase64() const {
    Require(RpcDataType::Base64, "Item is not a base64 type");
    return text_;
}

void RpcItem::SetEncodedBase64(const std::string& value) {
    std::string stored = value;
    Reset(RpcDataType::Base64);
    text_ = std::move(stored);
}

RpcDataType RpcItem::GetDataType() const {
    return dataType_;
}
bool RpcItem::IsArray() const {
    return dataType_ == RpcDataType::Array;
}
bool RpcItem::IsBase64() const {
    return dataType_ == RpcDataType::Base64;
}
bool RpcItem::IsBoolean() const {
    return dataType_ == RpcDataType::Boolean;
}
bool RpcItem::IsDateTime() const {
    return dataType_ == RpcDataType::DateTime;
}
bool RpcItem::IsDouble() const {
    return dataType_ == RpcDataType::Double;
}
bool RpcItem::IsError() const {
    return dataType_ == RpcDataType::Error;
}
bool RpcItem::IsInteger() const {
    return dataType_ == RpcDataType::Integer;
}
bool RpcItem::IsString() const {
    return dataType_ == RpcDataType::String;
}
bool RpcItem::IsStruct() const {
    return dataType_ == RpcDataType::Struct;
}

void RpcItem::LoadBase64FromStream(std::istream& stream) {
    SetBase64(StreamToString(stream));
}

void RpcItem::SaveBase64ToStream(std::ostream& stream) {
    Require(RpcDataType::Base64, "Item is not a base64 type");
    StringToStream(DecodeBase64(text_), stream);
}

void RpcItem::LoadBase64FromFile(const std::string& fileName) {
    // Linux has no share modes: other writers are not locked out while the file is read.
    std::ifstream file(fileName, std::ios::binary);
    if (!file)
        throw StreamError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    LoadBase64FromStream(file);
}

void RpcItem::SaveBase64ToFile(const std::string& fileName) {
    Require(RpcDataType::Base64, "Item is not a base64 type"); // before the file is created or replaced
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    if (!file)
        throw StreamError("Cannot create file \"" + fileName + "\". " + std::strerror(errno));
    SaveBase64ToStream(file);
    file.close();
    if (!file)
        throw StreamError("Stream write error");
}
