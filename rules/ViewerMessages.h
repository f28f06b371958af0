#pragma once
// What the user reads about the viewer's answers that are no success: Horos's own failure forms
// made readable, and the retrieve refusals that would otherwise pass unseen. No Qt here.

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace Rules {

enum class ViewerCall { Find, Retrieve, Display };

// The message for an error that ended a call. Errors that already read well keep their message;
// Horos's own forms get a short explanation (the original text kept where it tells something):
// - an HTTP error whose reason phrase is an XML-RPC document: the status line with the values
//   the document carries in place of the document ("HTTP/1.0 400 error 400");
// - that error for a retrieve with an empty node: what to set, and where (settingsPath() is
//   asked only then);
// - an answer whose status is no HTTP status (Horos sends a failed database fetch's error code);
// - a connection closed without any answer (Horos's answer to a request it cannot read).
std::string viewerErrorMessage(const std::exception& error, ViewerCall call, const std::string& uid,
                               const std::string& node, const std::function<std::string()>& settingsPath);

// The values of an XML-RPC document standing as an HTTP reason phrase, as "name value" pairs
// joined by ", " (a struct's members that are texts or numbers), or the value itself; empty when
// the reason phrase is no such document.
std::string reasonPhraseValues(std::string_view statusLine);

// A retrieve the viewer refused (any "error" but "0"): one line for standard error (English, as
// every other line there) and a notification (Spanish, as the menu and windows), naming the
// study, the node and what Horos's code means.
struct RetrieveRefusal {
    std::string line;
    std::string summary;
    std::string body;
};
RetrieveRefusal retrieveRefusalTexts(const std::string& code, const std::string& uid,
                                     const std::string& node);

} // namespace Rules
