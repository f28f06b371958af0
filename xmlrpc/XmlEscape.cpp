#include "xmlrpc/XmlEscape.h"

namespace XmlRpc {

std::string escapeXml(std::string_view text) {
    size_t extra = 0;
    for (char c : text) {
        switch (c) {
        case '&':
            extra += 4;
            break;
        case '<':
        case '>':
            extra += 3;
            break;
        case '"':
            extra += 5;
            break;
        default:
            break;
        }
    }
    if (extra == 0)
        return std::string(text);
    std::string out;
    out.reserve(text.size() + extra);
    // One pass gives what the four ordered passes give: no replacement holds a character that a
    // later pass would replace.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

std::string unescapeXml(std::string_view text) {
    // One pass is equivalent to the passes &lt;, &gt;, &quot;, then &amp;: the references cannot
    // overlap (each starts with "&" and holds no other), the characters they turn into make no
    // new reference, and a "&" made by &amp; is never looked at again.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '&') {
            const std::string_view rest = text.substr(i + 1);
            if (rest.starts_with("lt;")) {
                out += '<';
                i += 4;
                continue;
            }
            if (rest.starts_with("gt;")) {
                out += '>';
                i += 4;
                continue;
            }
            if (rest.starts_with("quot;")) {
                out += '"';
                i += 6;
                continue;
            }
            if (rest.starts_with("amp;")) {
                out += '&';
                i += 5;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace XmlRpc
