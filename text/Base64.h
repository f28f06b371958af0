#pragma once
// Base64 (standard alphabet, "=" padding): the wire form of XML-RPC base64 values and of the
// credentials in an HTTP Basic authorisation line.

#include <string>
#include <string_view>

namespace Text {

// Lines of 76 symbols (57 input bytes) joined by CR LF, no CR LF after the last line.
std::string encodeBase64(std::string_view data);
// The same symbols on one unbroken line.
std::string encodeBase64NoBreaks(std::string_view data);
// Decodes any text: bytes outside the alphabet ("=", line breaks, spaces, anything else) are
// skipped, so symbols after a padding character continue the same bit stream. A trailing group
// of two or three symbols gives one or two bytes; a single trailing symbol is dropped.
std::string decodeBase64(std::string_view text);

} // namespace Text
