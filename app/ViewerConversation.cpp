/*
 * Talks XML-RPC to the viewer. HttpViewerLink builds a link whose Post sends one request per call
 * and whose CancelCalls acts on a cancellation object shared with every Post. A ViewerConversation
 * reuses one method call and one request struct, sends them through its transport to a fixed host
 * and port, and returns the answer's error member. Find, retrieve and display each map onto one
 * viewer method.
 */
#include "app/ViewerConversation.h"

#include "text/Windows1252.h"

namespace {
// Cap handed to every caller as MaxResponseBytes: 1024 × 1024 = 1048576 bytes.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
} // namespace

ViewerLink HttpViewerLink(std::chrono::milliseconds callDeadline) {
    // Created once per link and captured by both lambdas, so CancelCalls works on the same object
    // that every Post hands to its caller.
    auto cancellation = std::make_shared<HttpCancellation>();
    ViewerLink link;
    link.Post = [cancellation, callDeadline](const std::string& host, std::uint16_t port,
                                             const std::string& requestXml) {
        RpcCaller caller;
        caller.ServerPath = "/";
        caller.ServerHost = host;
        caller.ServerPort = port;
        caller.CallTimeout = callDeadline;
        // Silence is bounded by the deadline alone: a viewer that thinks long is no failure.
        caller.ReadTimeout = callDeadline;
        caller.MaxResponseBytes = kMaxAnswerBytes;
        caller.Cancellation = cancellation;
        return caller.PostRequest(requestXml);
    };
    link.CancelCalls = [cancellation] { cancellation->Cancel(); };
    return link;
}

std::string QuoteForPredicate(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Each backslash and single quote gets a backslash in front of it, so a'b becomes a\'b inside
    // the quoted predicate.
    for (char c : text) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out;
}

ViewerConversation::ViewerConversation(ViewerTransport transport, std::string host, std::uint16_t port)
    : transport_(std::move(transport)), host_(std::move(host)), port_(port),
      call_(std::make_shared<RpcMethodCall>()), request_(std::make_shared<RpcStruct>()) {}

std::string ViewerConversation::call(const char* method,
                                     std::initializer_list<std::pair<const char*, std::string>> members) {
    // The call and the struct are reused between calls, so both are cleared first; otherwise the
    // previous call's method and members would stay.
    call_->Clear();
    call_->MethodName(method);
    request_->Clear();
    for (const auto& [name, value] : members)
        request_->AddMemberString(name, value);
    call_->AddParamStruct(request_);
    reader_.ParseResponse(transport_(host_, port_, call_->GetRequestXml()));
    // The result is the answer struct's error member as a string; the callers treat "0" as
    // success.
    return reader_.CallResult()->GetStruct()->MemberByName("error").GetString();
}

std::string ViewerConversation::findStudy(const std::string& uid) {
    return call("findObject", {{"request", "(studyInstanceUID='" + QuoteForPredicate(uid) + "')"},
                               {"table", "Study"},
                               {"execute", "Open"}});
}

std::string ViewerConversation::retrieveStudy(const std::string& node, const std::string& uid) {
    // Horos parses only UTF-8; a node saved in the old code page goes out as the same characters.
    return call("retrieve", {{"serverName", Utf8FromSettingsText(node)}, {"filterKey", "StudyInstanceUID"}, {"filterValue", uid}});
}

std::string ViewerConversation::displayStudy(const std::string& uid) {
    return call("DisplayStudy", {{"StudyInstanceUID", uid}});
}
