#pragma once
// The null fix-up of response texts: servers that write an empty string as an empty element (or
// as nil) would otherwise leave the reader without character data there.

#include <string>
#include <string_view>

namespace XmlRpc {

// Marks empty string and value elements (and their </nil>, </null> and single-space forms) with
// "[NULL]" so that the response reader sees character data there. Tags match in any letter case.
std::string fixNullValues(std::string_view text);

} // namespace XmlRpc
