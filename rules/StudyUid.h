#pragma once
// Which texts may reach the viewer as a study UID. In a DICOM query an empty value matches every
// study, a backslash separates a list of values and "*" or "?" are wildcards, so only a real UID
// is ever sent.

#include <string>
#include <string_view>

namespace Rules {

// A DICOM UID: one or more groups of digits separated by single dots, at most 64 characters.
bool isStudyUid(std::string_view text);

// The error line's message for a refused UID: "Not a study UID: " and the UID's first 80 bytes,
// made printable (printableText).
std::string notStudyUidMessage(std::string_view uid);

} // namespace Rules
