/*
 * Implements one XML-RPC value whose type code selects which storage field is live: the number
 * union, the text, or the shared container. Every setter goes through reset, which clears the old
 * content and then sets the type. Every typed getter first calls require, which raises XmlRpcError
 * on a type mismatch. Releasing a carried struct or array goes through releaseNested, so
 * destroying a deep chain of containers runs in a loop.
 */
#include "xmlrpc/RpcItem.h"

#include "text/Base64.h"
#include "xmlrpc/RequireReference.h"
#include "xmlrpc/StreamText.h"
#include "xmlrpc/XmlEscape.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace XmlRpc {

namespace {

// Nested structs and arrays are released through a queue drained by the outermost release only:
// destroying a value nested 100,000 levels deep then takes a loop, not 100,000 stack frames of
// destructors (each item's release would otherwise destroy the next container inside). The queue
// lives in the outermost release's frame, so no thread-local object needs destroying at exit.
thread_local std::vector<std::shared_ptr<void>>* pendingReleases = nullptr;

// Only a last reference starts a destruction. Inside an outer release the reference is queued
// instead of dropped, so a nested item's destructor returns at once. The outermost call then
// empties the queue, and each reset there may queue further references.
void releaseNested(std::shared_ptr<void> ref) noexcept {
    if (!ref || ref.use_count() > 1)
        return; // not the last reference: dropping it destroys nothing
    if (pendingReleases) {
        pendingReleases->push_back(std::move(ref));
        return;
    }
    std::vector<std::shared_ptr<void>> pending;
    pendingReleases = &pending;
    ref.reset(); // may queue the containers nested in this one
    // Popping from the back works through the queue without recursion.
    while (!pending.empty()) {
        std::shared_ptr<void> last = std::move(pending.back());
        pending.pop_back();
        last.reset();
    }
    // Cleared so that the next release on this thread starts a new queue.
    pendingReleases = nullptr;
}

} // namespace

// The container goes through releaseNested so that deep nesting does not recurse.
RpcItem::~RpcItem() {
    releaseNested(std::move(container_));
}

void RpcItem::require(RpcDataType type, const char* message) const {
    if (dataType_ != type)
        throw XmlRpcError(message);
}

// clear empties the text and releases the container before the new type is set, so neither
// survives from the old type.
void RpcItem::reset(RpcDataType type) {
    clear();
    dataType_ = type;
}

void RpcItem::clear() {
    dataType_ = RpcDataType::None;
    text_.clear();
    releaseNested(std::move(container_));
}

std::string RpcItem::getEscapedString() const {
    require(RpcDataType::String, "Item is not a string type");
    return text_;
}

void RpcItem::setEscapedString(const std::string& value) {
    std::string stored = value; // copied first: value may be this item's own text
    reset(RpcDataType::String);
    text_ = std::move(stored);
}

std::string RpcItem::getString() const {
    require(RpcDataType::String, "Item is not a string type");
    return unescapeXml(text_);
}

void RpcItem::setString(const std::string& value) {
    // Escaped before reset, so the old content is cleared only once the new text exists.
    std::string stored = escapeXml(value);
    reset(RpcDataType::String);
    text_ = std::move(stored);
}

std::int32_t RpcItem::getInteger() const {
    // require guarantees that the union member read matches dataType_.
    require(RpcDataType::Integer, "Item is not a integer type");
    return number_.integer;
}

void RpcItem::setInteger(std::int32_t value) {
    reset(RpcDataType::Integer);
    number_.integer = value;
}

double RpcItem::getDouble() const {
    require(RpcDataType::Double, "Item is not a double type");
    return number_.real;
}

void RpcItem::setDouble(double value) {
    reset(RpcDataType::Double);
    number_.real = value;
}

bool RpcItem::getBoolean() const {
    require(RpcDataType::Boolean, "Item is not a boolean type");
    return number_.boolean;
}

void RpcItem::setBoolean(bool value) {
    reset(RpcDataType::Boolean);
    number_.boolean = value;
}

RpcDateTime RpcItem::getDateTime() const {
    require(RpcDataType::DateTime, "Item is not a date type");
    return number_.real;
}

void RpcItem::setDateTime(RpcDateTime value) {
    reset(RpcDataType::DateTime);
    number_.real = value;
}

std::string RpcItem::getBase64() const {
    require(RpcDataType::Base64, "Item is not a base64 type");
    return Text::decodeBase64(text_);
}

void RpcItem::setBase64(const std::string& data) {
    // Encoded before reset, so the old content is cleared only once the new text exists.
    std::string stored = Text::encodeBase64(data);
    reset(RpcDataType::Base64);
    text_ = std::move(stored);
}

RpcArrayPtr RpcItem::getArray() const {
    require(RpcDataType::Array, "Item is not a array type");
    // container_ is untyped. require has confirmed it was stored from an RpcArrayPtr, so the
    // static cast restores that type and shares ownership.
    return std::static_pointer_cast<RpcArray>(container_);
}

void RpcItem::setArray(RpcArrayPtr value) {
    // Checked before reset, so an empty reference raises without clearing the item.
    requireReference(value, "SetArray");
    reset(RpcDataType::Array);
    container_ = std::move(value);
}

RpcStructPtr RpcItem::getStruct() const {
    require(RpcDataType::Struct, "Item is not a struct type");
    return std::static_pointer_cast<RpcStruct>(container_);
}

void RpcItem::setStruct(RpcStructPtr value) {
    requireReference(value, "SetStruct");
    reset(RpcDataType::Struct);
    container_ = std::move(value);
}

std::string RpcItem::getEncodedBase64() const {
    require(RpcDataType::Base64, "Item is not a base64 type");
    return text_;
}

void RpcItem::setEncodedBase64(const std::string& value) {
    // Stored as given, without checking that it is valid Base64.
    std::string stored = value;
    reset(RpcDataType::Base64);
    text_ = std::move(stored);
}

RpcDataType RpcItem::getDataType() const {
    return dataType_;
}
bool RpcItem::isArray() const {
    return dataType_ == RpcDataType::Array;
}
bool RpcItem::isBase64() const {
    return dataType_ == RpcDataType::Base64;
}
bool RpcItem::isBoolean() const {
    return dataType_ == RpcDataType::Boolean;
}
bool RpcItem::isDateTime() const {
    return dataType_ == RpcDataType::DateTime;
}
bool RpcItem::isDouble() const {
    return dataType_ == RpcDataType::Double;
}
bool RpcItem::isError() const {
    return dataType_ == RpcDataType::Error;
}
bool RpcItem::isInteger() const {
    return dataType_ == RpcDataType::Integer;
}
bool RpcItem::isString() const {
    return dataType_ == RpcDataType::String;
}
bool RpcItem::isStruct() const {
    return dataType_ == RpcDataType::Struct;
}

void RpcItem::loadBase64FromStream(std::istream& stream) {
    setBase64(streamToString(stream));
}

void RpcItem::saveBase64ToStream(std::ostream& stream) {
    require(RpcDataType::Base64, "Item is not a base64 type");
    // The whole stored text is decoded before anything is written.
    stringToStream(Text::decodeBase64(text_), stream);
}

void RpcItem::loadBase64FromFile(const std::string& fileName) {
    // Linux has no share modes: other writers are not locked out while the file is read.
    std::ifstream file(fileName, std::ios::binary);
    // A failed open raises StreamError with the system's error text, and the item is left
    // unchanged.
    if (!file)
        throw Core::StreamError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    loadBase64FromStream(file);
}

void RpcItem::saveBase64ToFile(const std::string& fileName) {
    require(RpcDataType::Base64, "Item is not a base64 type"); // before the file is created or replaced
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    if (!file)
        throw Core::StreamError("Cannot create file \"" + fileName + "\". " + std::strerror(errno));
    saveBase64ToStream(file);
    // Closing flushes the buffered bytes; a failed flush shows up only in the stream state checked
    // next.
    file.close();
    if (!file)
        throw Core::StreamError("Stream write error");
}

} // namespace XmlRpc
