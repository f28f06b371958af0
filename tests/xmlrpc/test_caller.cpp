// The HTTP caller against a real raw socket server on an ephemeral loopback port: the bytes it
// sends, how answers become results or exceptions, and what happens to the method call.
#include "xmlrpc/RpcCaller.h"
#include "xmlrpc/RpcStruct.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Accepts connections on 127.0.0.1 and answers every request read from them with Answer(request).
// A connection stays open after its answer until the client closes it, so a client that reused
// connections would show up as two requests on one connection.
class RawServer {
public:
    explicit RawServer(std::function<std::string(const std::string&)> answer) : Answer(std::move(answer)) {
        Listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (Listener < 0 || ::bind(Listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(Listener, 16) != 0 ||
            ::getsockname(Listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        PortNumber = ntohs(addr.sin_port);
        Acceptor = std::thread([this] { AcceptLoop(); });
    }

    ~RawServer() {
        ::shutdown(Listener, SHUT_RDWR); // wakes accept()
        Acceptor.join();
        {
            std::lock_guard lock(Mutex);
            for (int fd : Open)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : Handlers)
            t.join();
        ::close(Listener);
    }

    int Port() const { return PortNumber; }

    // Requests as received, and on which connection (0, 1, ...) each came.
    std::vector<std::string> Requests() {
        std::lock_guard lock(Mutex);
        return Received;
    }
    std::vector<int> RequestConnections() {
        std::lock_guard lock(Mutex);
        return ReceivedOn;
    }

private:
    void AcceptLoop() {
        for (int index = 0;; ++index) {
            int fd = ::accept(Listener, nullptr, nullptr);
            if (fd < 0)
                return;
            std::lock_guard lock(Mutex);
            Open.push_back(fd);
            Handlers.emplace_back([this, fd, index] { Serve(fd, index); });
        }
    }

    void Serve(int fd, int index) {
        std::string buffer;
        for (;;) {
            std::string request = ReadRequest(fd, buffer);
            if (request.empty())
                break;
            {
                std::lock_guard lock(Mutex);
                Received.push_back(request);
                ReceivedOn.push_back(index);
            }
            std::string answer = Answer(request);
            for (std::size_t sent = 0; sent < answer.size();) {
                ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    }

    // One request head and its Content-Length body; empty when the peer closed first.
    static std::string ReadRequest(int fd, std::string& buffer) {
        std::size_t total = std::string::npos;
        for (;;) {
            std::size_t headEnd = buffer.find("\r\n\r\n");
            if (total == std::string::npos && headEnd != std::string::npos) {
                std::size_t at = buffer.find("\r\nContent-Length: ");
                std::size_t length = at < headEnd ? std::stoul(buffer.substr(at + 18)) : 0;
                total = headEnd + 4 + length;
            }
            if (total != std::string::npos && buffer.size() >= total) {
                std::string request = buffer.substr(0, total);
                buffer.erase(0, total);
                return request;
            }
            char piece[4096];
            ssize_t n = ::recv(fd, piece, sizeof piece, 0);
            if (n <= 0)
                return {};
            buffer.append(piece, static_cast<std::size_t>(n));
        }
    }

    std::function<std::string(const std::string&)> Answer;
    int Listener = -1;
    int PortNumber = 0;
    std::thread Acceptor;
    std::mutex Mutex;
    std::vector<int> Open;
    std::vector<std::thread> Handlers;
    std::vector<std::string> Received;
    std::vector<int> ReceivedOn;
};

std::string HttpAnswer(const std::string& statusLine, const std::string& body) {
    return statusLine + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: keep-alive\r\n\r\n" + body;
}

const std::string OpenedResponse =
    "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value><struct><member>"
    "<name>error</name><value><string>0</string></value></member></struct></value></param>"
    "</params></methodResponse>\r\n";

// The method call that opens a study, built as the open-study sequence builds it.
RpcMethodCallPtr FindObject(const std::string& uid) {
    auto query = std::make_shared<RpcStruct>();
    query->AddMemberString("request", "(studyInstanceUID='" + uid + "')");
    query->AddMemberString("table", "Study");
    query->AddMemberString("execute", "Open");
    auto function = std::make_shared<RpcMethodCall>();
    function->MethodName("findObject");
    function->AddParamStruct(query);
    return function;
}

void AimAt(RpcCaller& caller, const RawServer& server) {
    caller.ServerHost = "127.0.0.1";
    caller.ServerPort = server.Port();
    caller.ServerPath = "/";
}

TEST(Caller, SendsExactlyTheDocumentedRequestAndReadsTheAnswer) {
    RawServer server([](const std::string&) { return HttpAnswer("HTTP/1.1 200 OK", OpenedResponse); });
    RpcCaller caller;
    AimAt(caller, server);
    const std::string uid = "1.2.840.113619.2.55.3.604688119.969.1268071029.320";
    RpcMethodCallPtr function = FindObject(uid);
    const std::string body = function->GetRequestXml();
    ASSERT_EQ(body.size(), 527 + uid.size());

    RpcResultPtr result = caller.Invoke(function);

    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], "POST / HTTP/1.0\r\n"
                                    "Connection: Keep-Alive\r\n"
                                    "Content-Type: text/xml\r\n"
                                    "Content-Length: " +
                                        std::to_string(527 + uid.size()) +
                                        "\r\n"
                                        "Host: 127.0.0.1:" +
                                        std::to_string(server.Port()) +
                                        "\r\n"
                                        "Accept: */*\r\n"
                                        "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                                        "\r\n" +
                                        body);
    ASSERT_TRUE(result->IsStruct());
    EXPECT_EQ(result->GetStruct()->MemberByName("ERROR").GetString(), "0");
    EXPECT_EQ(result, caller.CallResult());
    // Cleared after success, ready for the next call.
    EXPECT_EQ(function->MethodName(), "");
    EXPECT_EQ(function->Count(), 0);
}

TEST(Caller, EmptyPathPostsToRoot) {
    RawServer server([](const std::string&) { return HttpAnswer("HTTP/1.0 200 OK", OpenedResponse); });
    RpcCaller caller;
    AimAt(caller, server);
    caller.ServerPath = "";
    caller.InvokeXml("<x/>");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].substr(0, 17), "POST / HTTP/1.0\r\n");
}

struct StatusCase {
    const char* name;
    std::string statusLine;
    int code;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class CallerStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(CallerStatus, RaisesWithTheStatusLineAndKeepsTheMethodCall) {
    const StatusCase& c = GetParam();
    RawServer server([&](const std::string&) { return HttpAnswer(c.statusLine, OpenedResponse); });
    RpcCaller caller;
    AimAt(caller, server);
    RpcMethodCallPtr function = FindObject("1.2.3");
    const std::string request = function->GetRequestXml();
    try {
        caller.Invoke(function);
        FAIL() << "no exception";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.Message(), c.statusLine);
        EXPECT_EQ(e.status(), c.code);
        EXPECT_EQ(e.body(), OpenedResponse);
    }
    EXPECT_EQ(caller.CallResult(), nullptr); // the reader never ran
    EXPECT_EQ(function->MethodName(), "findObject");
    EXPECT_EQ(function->GetRequestXml(), request);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CallerStatus,
    testing::Values(StatusCase{"NotFound", "HTTP/1.1 404 Not Found", 404},
                    StatusCase{"ServerError", "HTTP/1.1 500 Internal Server Error", 500}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(Caller, AnswersWithoutAValueGiveFaultResults) {
    struct Case {
        std::string body;
        int code;
        std::string message;
    };
    for (const Case& c :
         {Case{"", 600, "The xml-rpc server returned a empty response"},
          Case{"\r\n  \r\n", 600, "The xml-rpc server returned a empty response"},
          Case{"<html><body>It works!</body></html>", 601, "Invalid payload received from xml-rpc server"}}) {
        RawServer server([&](const std::string&) { return HttpAnswer("HTTP/1.1 200 OK", c.body); });
        RpcCaller caller;
        AimAt(caller, server);
        RpcMethodCallPtr function = FindObject("1.2.3");
        RpcResultPtr result = caller.Invoke(function);
        ASSERT_TRUE(result->IsError()) << c.body;
        EXPECT_EQ(result->GetErrorCode(), c.code);
        EXPECT_EQ(result->GetErrorMessage(), c.message);
        EXPECT_EQ(function->MethodName(), ""); // a fault result is still a completed call
    }
}

TEST(Caller, EachInvokeOpensItsOwnConnection) {
    RawServer server([](const std::string&) { return HttpAnswer("HTTP/1.1 200 OK", OpenedResponse); });
    RpcCaller caller;
    AimAt(caller, server);
    RpcMethodCallPtr function = FindObject("1.2.3");
    caller.Invoke(function);
    function = FindObject("4.5.6");
    RpcResultPtr second = caller.Invoke(function);
    EXPECT_TRUE(second->IsStruct());
    EXPECT_EQ(server.RequestConnections(), (std::vector<int>{0, 1}));
}

TEST(Caller, TransportFailuresPassOutAndKeepTheMethodCall) {
    // A port that was just free: nothing listens there.
    int port;
    {
        RawServer gone([](const std::string&) { return std::string(); });
        port = gone.Port();
    }
    RpcCaller caller;
    caller.ServerHost = "127.0.0.1";
    caller.ServerPort = port;
    RpcMethodCallPtr function = FindObject("1.2.3");
    EXPECT_THROW(caller.Invoke(function), SocketError);
    EXPECT_EQ(function->MethodName(), "findObject");
    EXPECT_EQ(function->Count(), 1);
}

TEST(Caller, AnAnswerOverTheCapIsRefusedWithAClearError) {
    const std::string head = "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>";
    const std::string tail = "</string></value></param></params></methodResponse>";
    const auto answerOf = [&](std::size_t bytes) {
        return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
    };
    const std::size_t cap = 1024 * 1024;
    // The body alone fills the cap: with the head, the answer is over it.
    RawServer server([&](const std::string& request) {
        return HttpAnswer("HTTP/1.1 200 OK",
                          answerOf(request.find("small") != std::string::npos ? cap / 2 : cap));
    });
    RpcCaller caller;
    AimAt(caller, server);
    caller.MaxResponseBytes = cap;
    RpcMethodCallPtr function = FindObject("big");
    try {
        caller.Invoke(function);
        FAIL() << "no exception";
    } catch (const HttpClientError& e) {
        EXPECT_EQ(e.Message(), "Response too large: more than 1048576 bytes");
    }
    EXPECT_EQ(caller.CallResult(), nullptr); // the reader never ran
    EXPECT_EQ(function->MethodName(), "findObject");

    RpcResultPtr result = caller.Invoke(FindObject("small"));
    ASSERT_TRUE(result->IsString());
    EXPECT_EQ(result->GetString(), std::string(cap / 2 - head.size() - tail.size(), 'x'));
}

TEST(Caller, SettingsDefaults) {
    RpcCaller caller;
    EXPECT_EQ(caller.ServerPort, 80);
    EXPECT_FALSE(caller.UseTls);
    EXPECT_FALSE(caller.ProxyBasicAuth);
    EXPECT_FALSE(caller.FixNulls());
    // Silence is allowed as long as the whole call: a search of a large archive may take minutes.
    EXPECT_EQ(caller.ReadTimeout, std::chrono::seconds(120));
    EXPECT_GT(caller.ConnectTimeout, std::chrono::seconds(0));
    EXPECT_EQ(caller.CallTimeout, std::chrono::seconds(120));
    EXPECT_EQ(caller.MaxResponseBytes, HttpPostOptions{}.MaxResponseBytes);
}

} // namespace
