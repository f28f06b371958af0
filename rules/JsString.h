#pragma once
// Text placed between the double quotes of a JavaScript string literal in the browser answer.

#include <string>
#include <string_view>

namespace Rules {

// A backslash before '"' and '\'; every other character outside printable ASCII as \uxxxx: the
// settings text is read as UTF-8, a character above U+FFFF becomes its UTF-16 surrogate pair (a
// JavaScript string is UTF-16), and a byte that is not part of valid UTF-8 stands for itself as
// \u00xx. The result is pure ASCII: the answer names no charset, and on a page in a legacy
// multi-byte encoding a byte above 0x7F could join the escaping backslash into one character.
// Ordinary host names come out unchanged.
std::string escapeJsString(std::string_view text);

} // namespace Rules
