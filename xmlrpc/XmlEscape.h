#pragma once
// Markup escaping of XML-RPC string values. Byte strings of single-byte characters; nothing here
// converts character sets. Free functions without state.

#include <string>
#include <string_view>

namespace XmlRpc {

// "&", "<", ">" and the quotation mark become entity references; the apostrophe stays.
std::string escapeXml(std::string_view text);
// Undoes exactly one level of escapeXml; other references (&apos;, &#..;) are left as they are.
std::string unescapeXml(std::string_view text);

} // namespace XmlRpc
