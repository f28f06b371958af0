#pragma once
// Whole-stream copies for the Base64 values' stream and file forms.

#include <iosfwd>
#include <string>
#include <string_view>

namespace XmlRpc {

// The whole content of the stream, read from its beginning whatever its current position; the
// position is left at the end. A stream that cannot seek or read raises StreamError.
std::string streamToString(std::istream& stream);
// Writes all bytes at the stream's current position; a failed write raises StreamError.
void stringToStream(std::string_view text, std::ostream& stream);

} // namespace XmlRpc
