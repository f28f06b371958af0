/*
 * Checks a UID's text in one pass over its characters, and builds the message for a refused one.
 */
#include "rules/StudyUid.h"

#include "text/PrintableText.h"

namespace Rules {

namespace {
constexpr std::size_t kMaxUidLength = 64;
constexpr std::size_t kShownUidBytes = 80;
} // namespace

bool isStudyUid(std::string_view text) {
    if (text.empty() || text.size() > kMaxUidLength)
        return false;
    // Set by a digit and cleared by a dot: "1.2" passes, while "1..2", ".1" and "1." fail.
    bool groupHasDigit = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            groupHasDigit = true;
        } else if (c == '.' && groupHasDigit) {
            groupHasDigit = false;
        } else {
            return false;
        }
    }
    return groupHasDigit;
}

std::string notStudyUidMessage(std::string_view uid) {
    return "Not a study UID: " + Text::printableText(uid, kShownUidBytes);
}

} // namespace Rules
