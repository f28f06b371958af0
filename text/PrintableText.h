#pragma once
// Text from a peer made safe for one line of standard error: the journal keeps it as it came,
// without control characters, line breaks or bytes that a terminal would interpret.

#include <cstddef>
#include <string>
#include <string_view>

namespace Text {

// The first maxBytes bytes of text, printable ASCII kept, a backslash doubled and every other
// byte written as \xNN (two lowercase hex digits), so the line shows exactly which bytes came.
std::string printableText(std::string_view text, std::size_t maxBytes);

} // namespace Text
