#pragma once
// Text forms of XML-RPC values: markup escaping, ISO 8601 date-times, whole-stream copies and the
// null fix-up of response texts, and the value model's check of its handle arguments. Free
// functions without state; any thread may call them.
// Every text is a byte string of single-byte characters; nothing here converts character sets.

#include "core/Exceptions.h"

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

// A date-time: whole days since 30 December 1899 plus the time of day as a fraction of 24 hours.
// Before that day the whole part is negative and the fraction's absolute value is the time.
using RpcDateTime = double;

// "&", "<", ">" and the quotation mark become entity references; the apostrophe stays.
std::string EscapeXml(std::string_view text);
// Undoes exactly one level of EscapeXml; other references (&apos;, &#..;) are left as they are.
std::string UnescapeXml(std::string_view text);

// "yyyymmddThh:nn:ss", always 17 characters; milliseconds are dropped. Values outside the years
// 1 to 9999 (and NaN) are written as the nearest representable date-time.
std::string DateTimeToIso8601(RpcDateTime value);
// Reads the fixed positions of "yyyymmddThh:nn:ss" and ignores anything after them. Raises
// ConversionError: "'%s' is not a valid integer value" for a bad field, "Invalid argument to date
// encode" / "Invalid argument to time encode" for an impossible date or time, and "'%s' is not a
// valid date and time" for a text shorter than 17 characters.
RpcDateTime Iso8601ToDateTime(std::string_view text);

// The whole content of the stream, read from its beginning whatever its current position; the
// position is left at the end. A stream that cannot seek or read raises StreamError.
std::string StreamToString(std::istream& stream);
// Writes all bytes at the stream's current position; a failed write raises StreamError.
void StringToStream(std::string_view text, std::ostream& stream);

// Marks empty string and value elements (and their </nil>, </null> and single-space forms) with
// "[NULL]" so that the response reader sees character data there. Tags match in any letter case.
std::string FixNullValues(std::string_view text);

// Decimal integer text of the value-from-text conversions: leading spaces skipped, optional sign,
// 32-bit range. Raises ConversionError "'%s' is not a valid integer value".
int TextToRpcInteger(std::string_view text);
// Decimal number with "." as the decimal point whatever the locale; an exponent is accepted,
// surrounding spaces are ignored. Raises ConversionError "'%s' is not a valid floating point value".
double TextToRpcDouble(std::string_view text);
// A number (true unless it is 0) or "True" / "False" in any letter case. Raises ConversionError
// "'%s' is not a valid boolean value".
bool TextToRpcBoolean(std::string_view text);
// Decimal text of a finite double: at most 15 significant digits, "." as the decimal point, no
// exponent and no trailing zeros ("1.5", "2", "0.001", "-100000000000000000000"). Non-finite
// values have no such text; they come out as "nan", "inf" and "-inf" (the writers refuse them).
std::string RpcDoubleToText(double value);

// The value model's check of a handle or item argument: an empty one raises std::invalid_argument
// "<operation> needs a non-empty reference".
template <typename Reference> void RequireReference(const Reference& ref, const char* operation) {
    if (!ref)
        throw std::invalid_argument(std::string(operation) + " needs a non-empty reference");
}
