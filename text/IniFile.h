#pragma once
// INI files with the rules of the Windows profile functions, written for this program because no
// library reads and writes them exactly that way. The rules are pure functions on the file's text
// (8-bit text, one character per byte); system/IniFileOnDisk.h reads and writes the files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Text {

// Longest value the reader hands out; the rest of a longer value is not read.
inline constexpr std::size_t iniMaxValueLength = 2047;

// The value of key in section, or defaultValue when the section or the key is missing.
// Section and key names match without regard to (ASCII) case; the first matching section and
// the first matching key in it count. The value is the text after the first "=" of the key's
// line, blanks around it removed, then one enclosing pair of double or single quotes removed,
// then cut to iniMaxValueLength characters. Lines end in CR LF, LF or CR.
std::string iniReadString(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view defaultValue);

// The text with key in section set to value, every line ending in CR LF. The line of an existing
// key becomes "<key as it stands>=<value>" where it is; a missing key goes after the last
// non-blank line of its (first matching) section; a missing section goes at the end of the text.
// All other lines are kept byte for byte apart from their line ends.
std::string iniWriteString(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value);

// A text as a signed 32-bit integer: optional leading blanks and sign, then decimal digits, or
// hexadecimal digits after "0x", "0X", "$", "x" or "X" (up to 32 bits, taken as the bit pattern).
// Empty text, any other character or a value outside the 32-bit range gives no value.
std::optional<std::int32_t> iniTextToInt32(std::string_view text);

} // namespace Text
