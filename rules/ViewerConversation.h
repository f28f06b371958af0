#pragma once
// One conversation with the viewer's XML-RPC service: the calls of one open-study run or of one
// poll. No Qt here; the transport underneath is "request text in, response text out", so the
// whole conversation can run against a stand-in viewer in-process.

#include "xmlrpc/RpcMethodCall.h"
#include "xmlrpc/RpcResponseReader.h"
#include "xmlrpc/RpcStruct.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace Rules {

// Posts a request document to the viewer's XML-RPC service at host:port and returns the body of
// its answer. Every failure (no connection, an HTTP error status, a time-out) raises.
using ViewerPost =
    std::function<std::string(const std::string& host, std::uint16_t port, const std::string& requestXml)>;

// A transport, and how to end at once the calls it is making (empty: they run to their end).
struct ViewerLink {
    ViewerPost post;
    std::function<void()> cancelCalls;
};

// How long a viewer call may take in all: connecting, sending, the viewer's thinking (a search
// of a large archive may keep it silent for minutes) and its whole answer.
inline constexpr std::chrono::milliseconds kViewerCallDeadline = std::chrono::seconds(120);

// The real link: one HTTP POST to "/" on a connection of its own per call. A call takes at most
// callDeadline in all, connecting at most 20 s of it; the viewer may stay silent for all of
// it. Its answer takes at most 1 MiB (Horos describes each study found in about 1.7 KB). Once
// cancelled, every call in progress or to come raises.
ViewerLink httpViewerLink(std::chrono::milliseconds callDeadline = kViewerCallDeadline);

// The text with a backslash before every backslash and apostrophe, for a quoted string of the
// viewer's query language, so a web page cannot change the query; digits and dots come out
// unchanged.
std::string quoteForPredicate(const std::string& text);

// One method call, one struct and one response reader serve every call of a conversation, so
// the reader's state carries over from one answer to the next as it always has.
class ViewerConversation final {
public:
    // The viewer's address is taken once, for every call of the conversation.
    ViewerConversation(ViewerPost transport, std::string host, std::uint16_t port);

    // Each call returns the text of the answer's "error" member ("0" is success). An answer that
    // is no struct (a fault, no XML-RPC at all), a missing or non-text "error" member, and every
    // transport failure raise.

    // "findObject": asks the viewer to find the study and open it; "0" means it has the study.
    std::string findStudy(const std::string& uid);
    // "retrieve": asks the viewer to fetch the study from the DICOM node, named in UTF-8 (text
    // that is no valid UTF-8 is read as Windows-1252).
    std::string retrieveStudy(const std::string& node, const std::string& uid);
    // "DisplayStudy": asks the viewer to show a study that has arrived.
    std::string displayStudy(const std::string& uid);

private:
    std::string call(const char* method, std::initializer_list<std::pair<const char*, std::string>> members);

    ViewerPost transport_;
    std::string host_;
    std::uint16_t port_;
    XmlRpc::RpcResponseReader reader_;
    XmlRpc::RpcMethodCallPtr call_;
    XmlRpc::RpcStructPtr request_;
};

} // namespace Rules
