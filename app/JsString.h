#pragma once
// Text placed between the double quotes of a JavaScript string literal in the browser answer.

#include <string>
#include <string_view>

// A backslash before '"' and '\'; every byte outside printable ASCII (controls, DEL and every byte
// above 0x7F) as \u00xx. The answer names no charset, and on a page in a legacy multi-byte
// encoding a byte above 0x7F could join the escaping backslash into one character; pure ASCII
// reads the same in every encoding. Ordinary host names come out unchanged.
std::string EscapeJsString(std::string_view text);
