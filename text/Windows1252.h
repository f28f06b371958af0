#pragma once
// Settings text as bytes: what the settings dialog saves is UTF-8, but a copy that ran in a
// single-byte locale (or an older copy) wrote Windows-1252. The viewer reads its requests as
// UTF-8 and gives no answer at all to one it cannot parse.

#include <string>
#include <string_view>

namespace Text {

// True when text is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isValidUtf8(std::string_view text);

// Valid UTF-8 as it stands; anything else read as Windows-1252 and written as UTF-8 (the five
// bytes that code page leaves unassigned stand for the C1 controls of the same number).
std::string utf8FromSettingsText(std::string_view text);

} // namespace Text
