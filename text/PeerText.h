#pragma once
// Text a server sent, made fit for an error message: a hostile or broken peer must not be able
// to fill the error line and the box with megabytes, or put control bytes on a terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace Text {

// Characters of a peer's text shown at most; more is cut and marked with "…".
inline constexpr std::size_t kMaxPeerTextShown = 200;

// The text in printable form (see printableText), cut after at most kMaxPeerTextShown characters
// of that form and then followed by "…".
std::string peerText(std::string_view text);

} // namespace Text
