// The conversation with the viewer through the real HTTP link against stand-ins on loopback: the
// requests byte for byte as the viewer receives them, what a hostile viewer's text becomes in an
// error message, and the silence a call allows.
#include "rules/ViewerConversation.h"
#include "net/HttpClient.h"
#include "tests/net/http_client_servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace HttpClientTest;
using namespace std::chrono_literals;

namespace {

const std::string kSuccess = "<?xml version=\"1.0\"?>\n<methodResponse><params><param><value><struct>"
                             "<member><name>error</name><value><string>0</string></value></member>"
                             "</struct></value></param></params></methodResponse>\n";

std::string httpAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The whole request as the program sends it: request line and header lines in their order, then
// the document; only the Host line's port varies.
std::string expectedRequest(std::uint16_t port, const std::string& document) {
    return "POST / HTTP/1.0\r\n"
           "Connection: Keep-Alive\r\n"
           "Content-Type: text/xml\r\n"
           "Content-Length: " +
           std::to_string(document.size()) +
           "\r\n"
           "Host: 127.0.0.1:" +
           std::to_string(port) +
           "\r\n"
           "Accept: */*\r\n"
           "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
           "\r\n" +
           document;
}

// A method call document with one struct parameter, members in the order given, laid out as
// the program lays it out.
std::string callDocument(const std::string& method,
                         std::initializer_list<std::pair<std::string, std::string>> members) {
    std::string out = "<?xml version=\"1.0\"?>\r\n\r\n<methodCall>\r\n\r\n   <methodName>" + method +
                      "</methodName>\r\n\r\n   <params>\r\n\r\n   <param>\r\n\r\n<value>\r\n  <struct>\r\n";
    for (const auto& [name, value] : members)
        out += "    <member>\r\n      <name>" + name + "</name>\r\n      <value><string>" + value +
               "</string></value>\r\n    </member>\r\n";
    return out +
           "  </struct>\r\n</value>\r\n\r\n\r\n   </param>\r\n\r\n   </params>\r\n\r\n</methodCall>\r\n\r\n";
}

struct MethodCase {
    const char* name;
    std::function<std::string(Rules::ViewerConversation&)> call;
    std::string document;
};

class ViewerRequests : public testing::TestWithParam<MethodCase> {};

TEST_P(ViewerRequests, GoOutByteForByteWithTheirMembersInOrder) {
    const MethodCase& c = GetParam();
    LoopbackServer viewer(answering(httpAnswer(kSuccess)));
    Rules::ViewerConversation conversation(Rules::httpViewerLink().post, "127.0.0.1", viewer.port());
    EXPECT_EQ(c.call(conversation), "0");
    ASSERT_EQ(viewer.received().size(), 1u);
    EXPECT_EQ(viewer.received()[0], expectedRequest(viewer.port(), c.document));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ViewerRequests,
    testing::Values(
        MethodCase{"FindObject",
                   [](Rules::ViewerConversation& v) { return v.findStudy("1.2.840.113619.2.5'\\x"); },
                   callDocument("findObject", {{"request", "(studyInstanceUID='1.2.840.113619.2.5\\'\\\\x')"},
                                               {"table", "Study"},
                                               {"execute", "Open"}})},
        MethodCase{"Retrieve",
                   [](Rules::ViewerConversation& v) { return v.retrieveStudy("PACS & <node>", "1.2.3"); },
                   callDocument("retrieve", {{"serverName", "PACS &amp; &lt;node&gt;"},
                                             {"filterKey", "StudyInstanceUID"},
                                             {"filterValue", "1.2.3"}})},
        MethodCase{"DisplayStudy", [](Rules::ViewerConversation& v) { return v.displayStudy("1.2.3.4"); },
                   callDocument("DisplayStudy", {{"StudyInstanceUID", "1.2.3.4"}})}),
    [](const testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

// What a call to a viewer that answers with these bytes raises, as the error line and the box
// would show it.
std::string failureWith(const std::string& answer) {
    LoopbackServer viewer(answering(answer));
    Rules::ViewerConversation conversation(Rules::httpViewerLink().post, "127.0.0.1", viewer.port());
    try {
        conversation.findStudy("1.2.3");
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

TEST(HostileViewer, ItsTextReachesMessagesCutAndPrintable) {
    // Just under the answer size the link allows, so the whole of it arrives.
    const std::string huge((1 << 20) - 1024, 'A');
    // A megabyte status line, with a tab and a right-to-left override (bytes HTTP allows there).
    EXPECT_EQ(failureWith("HTTP/1.1 500 \t\xe2\x80\xae" + huge + "\r\nContent-Length: 0\r\n\r\n"),
              "HTTP/1.1 500 \\x09\\xe2\\x80\\xae" + std::string(200 - 29, 'A') + "\u2026");
    // A megabyte "error" value that is no integer.
    EXPECT_EQ(failureWith(httpAnswer("<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>"
                                     "<member><name>error</name><value><int>\x1b[2J" +
                                     huge +
                                     "</int></value></member></struct></value></param></params>"
                                     "</methodResponse>")),
              "'\\x1b[2J" + std::string(200 - 7, 'A') + "\u2026' is not a valid integer value");
}

// A viewer that says nothing for `silence`, then answers.
LoopbackServer::Session thinkingViewer(std::chrono::milliseconds silence) {
    return [silence](int fd, LoopbackServer& self) {
        self.record(readMessage(plainChannel(fd)));
        std::this_thread::sleep_for(silence);
        plainChannel(fd).write(httpAnswer(kSuccess));
        ::shutdown(fd, SHUT_WR);
        waitForClose(fd, 2000);
    };
}

TEST(ViewerDeadline, TheViewerMayStaySilentForMostOfTheCallsDeadline) {
    // The silence allowed follows the deadline: a viewer thinking for 80% of it still answers
    // in time (a search of a large archive), where a fixed half-deadline silence limit failed.
    LoopbackServer viewer(thinkingViewer(800ms));
    Rules::ViewerConversation conversation(Rules::httpViewerLink(1000ms).post, "127.0.0.1", viewer.port());
    EXPECT_EQ(conversation.findStudy("1.2.3"), "0");
}

TEST(ViewerDeadline, AViewerSilentPastTheDeadlineEndsTheCallAtTheDeadline) {
    LoopbackServer viewer(thinkingViewer(3000ms));
    Rules::ViewerConversation conversation(Rules::httpViewerLink(500ms).post, "127.0.0.1", viewer.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(conversation.findStudy("1.2.3"), Net::ReadTimeoutError);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 2500ms);
}

} // namespace
