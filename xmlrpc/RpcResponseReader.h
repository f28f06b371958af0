#pragma once
// Turns a response text into a RpcResult without checking the document's structure: it reacts to
// start tags, end tags and character data, keeps the open structs and arrays on a stack and the
// member names that wait for their values in a list, and stores each value as soon as its text
// arrives. The stack, the names and the current tag carry over from one response to the next on
// the same reader. Empty and non-XML texts give fault results (600, 601); conversion errors, list
// errors and the errors of a malformed fault struct pass out.

#include "xmlrpc/RpcResult.h"
#include "xmlrpc/XmlScanner.h"

#include <cstddef>
#include <string>
#include <vector>

namespace XmlRpc {

class RpcResponseReader {
public:
    // Open containers beyond this many end the reading with ConversionError, so no document can
    // build a value too deep to write, compare or tear down.
    static constexpr std::size_t maxOpenContainers = 1000;
    // A response may hold minValueAllowance values, and one more for every bytesPerValue bytes
    // of its text; a struct or array counts as two, a member's name as one. Beyond that the
    // reading ends with ConversionError, so that no response costs more than about eight times
    // its size in memory (plus some 200 KiB for the allowance): a value takes about 100 bytes
    // however short its text, and "<i4>1" is a value in five bytes. Writers spend at least 16
    // bytes on a value ("<value>a</value>").
    static constexpr std::size_t minValueAllowance = 2048;
    static constexpr std::size_t bytesPerValue = 16;

    RpcResponseReader() = default;
    RpcResponseReader(const RpcResponseReader&) = delete;
    RpcResponseReader& operator=(const RpcResponseReader&) = delete;
    virtual ~RpcResponseReader();

    // Reads a response text into a new callResult. Values stored before an error stay in it.
    void parseResponse(const std::string& text);

    // The result of the last parseResponse (empty before the first).
    RpcResultPtr callResult() const { return callResult_; }

    // When on, the text goes through fixNullValues first, so empty strings survive as "".
    bool fixNulls() const { return fixNulls_; }
    void fixNulls(bool on) { fixNulls_ = on; }

private:
    // A container opened by a start tag and not yet closed: exactly one of the two is set.
    struct OpenContainer {
        RpcStructPtr structure;
        RpcArrayPtr array;
    };

    void startTag(const std::string& rawName);
    void endTag(const std::string& rawName);
    void charData(const std::string& content);
    void closeContainer();
    void pushName(const std::string& name);
    // Counts values against the response's allowance; raises when it is spent.
    void spend(std::size_t values);
    std::string popName();

    std::vector<OpenContainer> openContainers_;
    std::vector<std::string> pendingNames_; // used last in, first out
    RpcResultPtr callResult_;
    XmlScanner scanner_;
    std::string currentTag_;     // upper-cased name of the last start tag not yet consumed
    std::size_t valuesLeft_ = 0; // of the response being read
    bool fixNulls_ = false;
};

} // namespace XmlRpc
