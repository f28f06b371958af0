#pragma once
// The date-time of XML-RPC values and its ISO 8601 text ("yyyymmddThh:nn:ss").

#include <string>
#include <string_view>

namespace XmlRpc {

// A date-time: whole days since 30 December 1899 plus the time of day as a fraction of 24 hours.
// Before that day the whole part is negative and the fraction's absolute value is the time.
using RpcDateTime = double;

// "yyyymmddThh:nn:ss", always 17 characters; milliseconds are dropped. Values outside the years
// 1 to 9999 (and NaN) are written as the nearest representable date-time.
std::string dateTimeToIso8601(RpcDateTime value);
// Reads the fixed positions of "yyyymmddThh:nn:ss" and ignores anything after them. Raises
// ConversionError: "'%s' is not a valid integer value" for a bad field, "Invalid argument to date
// encode" / "Invalid argument to time encode" for an impossible date or time, and "'%s' is not a
// valid date and time" for a text shorter than 17 characters.
RpcDateTime iso8601ToDateTime(std::string_view text);

} // namespace XmlRpc
