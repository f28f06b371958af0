/*
 * Builds the HTTP transport for viewer calls and runs each call as one XML-RPC request. The method
 * name and its string members go into reused objects, are posted through the transport, and the
 * answer's "error" member is returned. The three public calls differ only in method name and
 * members.
 */
#include "rules/ViewerConversation.h"

#include "net/HttpClient.h"
#include "text/Windows1252.h"

namespace Rules {

namespace {
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
} // namespace

ViewerLink httpViewerLink(std::chrono::milliseconds callDeadline) {
    // One cancellation object is shared by every copy of the options and by cancelCalls, so
    // cancelling ends all calls of this link.
    auto cancellation = std::make_shared<Net::HttpCancellation>();
    Net::PostOptions options;
    options.callTimeout = callDeadline;
    // Silence is bounded by the deadline alone: a viewer that thinks long is no failure.
    options.readTimeout = callDeadline;
    options.maxResponseBytes = kMaxAnswerBytes;
    options.cancellation = cancellation;
    ViewerLink link;
    link.post = [options](const std::string& host, std::uint16_t port, const std::string& requestXml) {
        // Copied per call, so the host and port set here never carry over into another call.
        Net::PostOptions call = options;
        call.host = host;
        call.port = port;
        return Net::post(call, requestXml);
    };
    link.cancelCalls = [cancellation] { cancellation->cancel(); };
    return link;
}

std::string quoteForPredicate(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // For example, O'Brien becomes O\'Brien.
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out;
}

ViewerConversation::ViewerConversation(ViewerPost transport, std::string host, std::uint16_t port)
    : transport_(std::move(transport)), host_(std::move(host)), port_(port),
      call_(std::make_shared<XmlRpc::RpcMethodCall>()), request_(std::make_shared<XmlRpc::RpcStruct>()) {}

std::string ViewerConversation::call(const char* method,
                                     std::initializer_list<std::pair<const char*, std::string>> members) {
    // Both reused objects are cleared first, so no method name or member of an earlier call stays
    // in the request.
    call_->clear();
    call_->methodName(method);
    request_->clear();
    for (const auto& [name, value] : members)
        request_->addMemberString(name, value);
    call_->addParamStruct(request_);
    reader_.parseResponse(transport_(host_, port_, call_->getRequestXml()));
    return reader_.callResult()->getStruct()->memberByName("error").getString();
}

std::string ViewerConversation::findStudy(const std::string& uid) {
    // The UID goes inside a quoted predicate, so it is escaped first.
    return call("findObject", {{"request", "(studyInstanceUID='" + quoteForPredicate(uid) + "')"},
                               {"table", "Study"},
                               {"execute", "Open"}});
}

std::string ViewerConversation::retrieveStudy(const std::string& node, const std::string& uid) {
    // Horos parses only UTF-8; a node saved in the old code page goes out as the same characters.
    return call("retrieve", {{"serverName", Text::utf8FromSettingsText(node)},
                             {"filterKey", "StudyInstanceUID"},
                             {"filterValue", uid}});
}

std::string ViewerConversation::displayStudy(const std::string& uid) {
    return call("DisplayStudy", {{"StudyInstanceUID", uid}});
}

} // namespace Rules
