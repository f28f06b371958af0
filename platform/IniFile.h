#pragma once
// INI files with the rules of the Windows profile functions, written for this program because no
// library reads and writes them exactly that way. The rules are pure functions on the file's text
// (8-bit text, one character per byte); UpdateIniFile is the only part that touches the disk.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Longest value the reader hands out; the rest of a longer value is not read.
inline constexpr std::size_t IniMaxValueLength = 2047;

// The value of key in section, or defaultValue when the section or the key is missing.
// Section and key names match without regard to (ASCII) case; the first matching section and
// the first matching key in it count. The value is the text after the first "=" of the key's
// line, blanks around it removed, then one enclosing pair of double or single quotes removed,
// then cut to IniMaxValueLength characters. Lines end in CR LF, LF or CR.
std::string IniReadString(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view defaultValue);

// The text with key in section set to value, every line ending in CR LF. The line of an existing
// key becomes "<key as it stands>=<value>" where it is; a missing key goes after the last
// non-blank line of its (first matching) section; a missing section goes at the end of the text.
// All other lines are kept byte for byte apart from their line ends.
std::string IniWriteString(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value);

// A text as a signed 32-bit integer: optional leading blanks and sign, then decimal digits, or
// hexadecimal digits after "0x", "0X", "$", "x" or "X" (up to 32 bits, taken as the bit pattern).
// Empty text, any other character or a value outside the 32-bit range gives no value.
std::optional<std::int32_t> IniTextToInt32(std::string_view text);

// Reads the INI file at path, passes its text to change (empty when the file is missing) and
// writes the text change returns back, all under one process-wide lock so that concurrent
// updates neither interleave nor lose each other's changes.
// The file is replaced atomically (a new file in the same folder, then a rename), so a crash never
// leaves it truncated; the new file keeps the old one's permission bits (and owner, where
// allowed). When change returns the text unchanged nothing is rewritten, but the file must still
// be writable. A file without any write permission bit counts as read-only even for root.
// The file is read only when it is a regular file (also through a symbolic link) of at most
// 1 MiB, opened without blocking, so nothing put in its place can hold or flood the caller.
// A file or folder that cannot be written, or a file that exists but cannot be read (its text
// would be lost), is not a regular file or is larger than 1 MiB, raises Exception
// "Unable to write to <path>" after change has run (with an empty text); the file stays as it was.
void UpdateIniFile(const std::string& path, const std::function<std::string(std::string_view text)>& change);

// Reads the INI file at path by the same rules, without changing anything.
enum class IniFileRead { Missing, Read, Unusable };
IniFileRead ReadIniFile(const std::string& path, std::string& text);

// Creates the file at path with the text that text() gives, unless a file of that name exists
// (then text() is not called), making missing folders on the way with mode 0700. The text
// appears whole or not at all, and a file that another thread or process created meanwhile is
// never replaced. A failure leaves the file missing, for the update that follows to report; an
// error that text() raises passes out.
void CreateIniFileIfMissing(const std::string& path, const std::function<std::string()>& text);
