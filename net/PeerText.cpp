/*
 * Passes text through PrintableText with kMaxPeerTextShown, appending an ellipsis whenever text
 * was longer.
 */
#include "net/PeerText.h"

#include "text/PrintableText.h"

std::string PeerText(std::string_view text) {
    std::string shown = PrintableText(text, kMaxPeerTextShown);
    if (text.size() > kMaxPeerTextShown)
        shown += "\u2026";
    return shown;
}
