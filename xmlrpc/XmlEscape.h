#pragma once
// Markup escaping of XML-RPC string values. Byte strings of single-byte characters; nothing here
// converts character sets. Free functions without state.

#include <string>
#include <string_view>

// "&", "<", ">" and the quotation mark become entity references; the apostrophe stays.
std::string EscapeXml(std::string_view text);
// Undoes exactly one level of EscapeXml; other references (&apos;, &#..;) are left as they are.
std::string UnescapeXml(std::string_view text);
