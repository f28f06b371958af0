#pragma once
// The text forms of XML-RPC numbers and booleans, read and written the same way in every locale.

#include <string>
#include <string_view>

namespace XmlRpc {

// The texts of the ConversionError messages show the text converted as peerText shows it: cut to
// about 200 characters and in printable form, since it came from a server.

// Decimal integer text of the value-from-text conversions: leading spaces skipped, optional sign,
// 32-bit range. Raises ConversionError "'%s' is not a valid integer value".
int textToRpcInteger(std::string_view text);
// Decimal number with "." as the decimal point whatever the locale; an exponent is accepted,
// surrounding spaces are ignored. Raises ConversionError "'%s' is not a valid floating point value".
double textToRpcDouble(std::string_view text);
// A number (true unless it is 0) or "True" / "False" in any letter case. Raises ConversionError
// "'%s' is not a valid boolean value".
bool textToRpcBoolean(std::string_view text);
// Decimal text of a finite double: at most 15 significant digits, "." as the decimal point, no
// exponent and no trailing zeros ("1.5", "2", "0.001", "-100000000000000000000"). Non-finite
// values have no such text; they come out as "nan", "inf" and "-inf" (the writers refuse them).
std::string rpcDoubleToText(double value);

} // namespace XmlRpc
