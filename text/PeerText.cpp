#include "text/PeerText.h"

#include "text/PrintableText.h"

namespace Text {

std::string peerText(std::string_view text) {
    // Cut in printable form, so that bytes shown as \xNN do not make the text four times longer.
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string piece = printableText(text.substr(i, 1), 1);
        if (shown.size() + piece.size() > kMaxPeerTextShown)
            return shown + "\u2026";
        shown += piece;
    }
    return shown;
}

} // namespace Text
