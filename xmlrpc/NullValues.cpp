/*
 * Rewrites an XML-RPC response text so that empty string and value elements carry the text [NULL].
 * Eight passes run in order, each over the previous pass's output. A pass scans left to right,
 * copies the text between matches unchanged and writes the lowercase replacement for each
 * case-insensitive match, so "<VALUE></VALUE>" becomes "<value>[NULL]</value>".
 */
#include "xmlrpc/NullValues.h"

#include "text/AsciiCase.h"

#include <array>
#include <cstring>
#include <utility>

namespace XmlRpc {

std::string fixNullValues(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> passes{{
        {"<string></string>", "<string>[NULL]</string>"},
        {"<string></nil></string>", "<string>[NULL]</string>"},
        {"<string></null></string>", "<string>[NULL]</string>"},
        {"<string> </string>", "<string>[NULL]</string>"},
        {"<value></value>", "<value>[NULL]</value>"},
        {"<value></nil></value>", "<value>[NULL]</value>"},
        {"<value></null></value>", "<value>[NULL]</value>"},
        {"<value> </value>", "<value>[NULL]</value>"},
    }};
    std::string current(text);
    std::string next;
    for (const auto& [pattern, replacement] : passes) {
        // Every pattern starts with "<", so only the positions of "<" need a comparison.
        const char* p = current.data();
        const size_t n = current.size();
        // copied marks the first byte not yet moved to next, and i is the next candidate start.
        size_t copied = 0, i = 0;
        bool changed = false;
        while (i + pattern.size() <= n) {
            // Only starts where the whole pattern still fits are searched: with n = 20 and a
            // 15-byte pattern, those are positions i to 5.
            const void* lt = std::memchr(p + i, '<', n - pattern.size() + 1 - i);
            if (!lt)
                break;
            i = static_cast<size_t>(static_cast<const char*>(lt) - p);
            if (Text::equalsIgnoringAsciiCase(std::string_view(p + i, pattern.size()), pattern)) {
                if (!changed) {
                    next.clear();
                    next.reserve(n + n / 4);
                    changed = true;
                }
                next.append(p + copied, i - copied);
                next.append(replacement);
                // Scanning resumes after the match, so matches never overlap.
                i += pattern.size();
                copied = i;
            } else {
                ++i;
            }
        }
        // A pass without a match copies nothing. After a swap, next holds the old buffer and a
        // later pass reuses it.
        if (changed) {
            next.append(p + copied, n - copied);
            current.swap(next);
        }
    }
    return current;
}

} // namespace XmlRpc
