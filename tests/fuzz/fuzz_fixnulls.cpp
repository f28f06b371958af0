// Fuzzes the null fix-up against a reference built from the rule itself rather than from a copy of
// the fix-up's table, so that a wrong pattern, replacement or order there is caught: the string
// element's four empty forms, then the value element's, each form ("", "</nil>", "</null>" or one
// space between the tags) replaced everywhere, ignoring letter case, by the element around
// "[NULL]" in lower case, each pass over the output of the one before.
#include "xmlrpc/NullValues.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

// Whether text holds pattern (lower case) at position at, letters in any case.
bool matchesAt(const std::string& text, std::size_t at, const std::string& pattern) {
    if (text.size() - at < pattern.size())
        return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (asciiLower(text[at + i]) != pattern[i])
            return false;
    return true;
}

// Every occurrence, left to right and without overlaps.
std::string replaceEverywhere(const std::string& text, const std::string& pattern, const std::string& by) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (matchesAt(text, at, pattern)) {
            out.append(text, copied, at - copied).append(by);
            at += pattern.size();
            copied = at;
        } else {
            ++at;
        }
    }
    return out.append(text, copied);
}

std::string reference(std::string text) {
    for (const std::string element : {"string", "value"}) {
        const std::string open = "<" + element + ">";
        const std::string close = "</" + element + ">";
        for (const std::string inside : {"", "</nil>", "</null>", " "})
            text = replaceEverywhere(text, open + inside + close, open + "[NULL]" + close);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (XmlRpc::fixNullValues(text) != reference(text))
        std::abort();
    return 0;
}
