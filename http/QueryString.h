#pragma once
// The query of a request target, decoded the way the endpoint reads it. Pure text functions.

#include <string>
#include <vector>

namespace Http {

// Splits the query (the part after the first "?") at "&"; "+" becomes a blank, %XX the byte,
// a %00 and a malformed escape are dropped.
std::vector<std::string> decodeQueryParams(const std::string& target);
// The text after the first "=" of the first piece whose name matches without regard to case.
std::string paramValue(const std::vector<std::string>& params, const std::string& name);

} // namespace Http
