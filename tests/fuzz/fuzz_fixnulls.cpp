// Fuzzes the null fix-up against a plain reference: eight case-insensitive replace-all passes in
// their order, each over the output of the one before.
#include "xmlrpc/NullValues.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string ReplaceAllIgnoringCase(const std::string& text, const std::string& pattern,
                                   const std::string& replacement) {
    const std::string lower = Lower(text);
    std::string out;
    size_t from = 0;
    for (size_t at; (at = lower.find(pattern, from)) != std::string::npos; from = at + pattern.size())
        out += text.substr(from, at - from) + replacement;
    return out + text.substr(from);
}

std::string Reference(std::string text) {
    static const char* const passes[][2] = {
        {"<string></string>", "<string>[NULL]</string>"},
        {"<string></nil></string>", "<string>[NULL]</string>"},
        {"<string></null></string>", "<string>[NULL]</string>"},
        {"<string> </string>", "<string>[NULL]</string>"},
        {"<value></value>", "<value>[NULL]</value>"},
        {"<value></nil></value>", "<value>[NULL]</value>"},
        {"<value></null></value>", "<value>[NULL]</value>"},
        {"<value> </value>", "<value>[NULL]</value>"},
    };
    for (const auto& pass : passes)
        text = ReplaceAllIgnoringCase(text, pass[0], pass[1]);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (FixNullValues(text) != Reference(text))
        std::abort();
    return 0;
}
