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
    // Port 0 in bind lets the system choose a free port, which getsockname reads back into addr.
    explicit RawServer(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        portNumber_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // Shutting the listener makes accept fail so acceptLoop returns; shutting each open connection
    // then makes the serve threads' recv return 0. The acceptor is joined first, so handlers_ no
    // longer grows during the join loop.
    ~RawServer() {
        ::shutdown(listener_, SHUT_RDWR); // wakes accept()
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : handlers_)
            t.join();
        ::close(listener_);
    }

    int port() const { return portNumber_; }

    // Requests as received, and on which connection (0, 1, ...) each came.
    std::vector<std::string> requests() {
        // Returns a copy taken under the lock, because serve threads append concurrently.
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<int> requestConnections() {
        std::lock_guard lock(mutex_);
        return receivedOn_;
    }

private:
    void acceptLoop() {
        // index counts accepted connections from 0 and is what requestConnections reports; a
        // failing accept, as after the destructor's shutdown, ends the loop.
        for (int index = 0;; ++index) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            // The destructor reads open_ and handlers_ and the accessors read the received lists,
            // so both sides take mutex_.
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            handlers_.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }

    // Answers each complete request in turn on one connection; bytes past a request stay in buffer
    // for the next. A failed send drops the rest of that answer, but reading goes on.
    void serve(int fd, int index) {
        std::string buffer;
        for (;;) {
            std::string request = readRequest(fd, buffer);
            if (request.empty())
                break;
            {
                std::lock_guard lock(mutex_);
                received_.push_back(request);
                receivedOn_.push_back(index);
            }
            std::string answer = answer_(request);
            for (std::size_t sent = 0; sent < answer.size();) {
                // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the
                // test process.
                ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    }

    // One request head and its Content-Length body; empty when the peer closed first.
    static std::string readRequest(int fd, std::string& buffer) {
        std::size_t total = std::string::npos;
        for (;;) {
            std::size_t headEnd = buffer.find("\r\n\r\n");
            if (total == std::string::npos && headEnd != std::string::npos) {
                std::size_t at = buffer.find("\r\nContent-Length: ");
                // The 18 characters of "\r\nContent-Length: " are skipped, and stoul stops at the
                // CR. Example: head ending at 100 with length 527 gives total 100 + 4 + 527 = 631;
                // with no such header in the head, length is 0.
                std::size_t length = at < headEnd ? std::stoul(buffer.substr(at + 18)) : 0;
                total = headEnd + 4 + length;
            }
            // Several requests may already be buffered; only the first total bytes are taken.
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

    std::function<std::string(const std::string&)> answer_;
    int listener_ = -1;
    int portNumber_ = 0;
    std::thread acceptor_;
    // Guards open_, handlers_, received_ and receivedOn_, which the accept, serve and test threads
    // share.
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> handlers_;
    std::vector<std::string> received_;
    std::vector<int> receivedOn_;
};

std::string httpAnswer(const std::string& statusLine, const std::string& body) {
    // Content-Length gives the body's exact size; keep-alive is announced even though the tests
    // expect a new connection for each call.
    return statusLine + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: keep-alive\r\n\r\n" + body;
}

// A struct with one member, error, whose string value is 0; the first test reads it back by the
// name ERROR.
const std::string openedResponse =
    "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value><struct><member>"
    "<name>error</name><value><string>0</string></value></member></struct></value></param>"
    "</params></methodResponse>\r\n";

// The method call that opens a study, built as the open-study sequence builds it.
XmlRpc::RpcMethodCallPtr findObject(const std::string& uid) {
    auto query = std::make_shared<XmlRpc::RpcStruct>();
    // The uid goes into the query text as it stands, in single quotes.
    query->addMemberString("request", "(studyInstanceUID='" + uid + "')");
    query->addMemberString("table", "Study");
    query->addMemberString("execute", "Open");
    auto function = std::make_shared<XmlRpc::RpcMethodCall>();
    function->methodName("findObject");
    function->addParamStruct(query);
    return function;
}

void aimAt(XmlRpc::RpcCaller& caller, const RawServer& server) {
    caller.options.host = "127.0.0.1";
    caller.options.port = server.port();
    caller.options.path = "/";
}

TEST(Caller, SendsExactlyTheDocumentedRequestAndReadsTheAnswer) {
    RawServer server([](const std::string&) { return httpAnswer("HTTP/1.1 200 OK", openedResponse); });
    XmlRpc::RpcCaller caller;
    aimAt(caller, server);
    const std::string uid = "1.2.840.113619.2.55.3.604688119.969.1268071029.320";
    XmlRpc::RpcMethodCallPtr function = findObject(uid);
    const std::string body = function->getRequestXml();
    // The body is 527 bytes plus the uid, so the expected Content-Length follows the uid's length.
    ASSERT_EQ(body.size(), 527 + uid.size());

    XmlRpc::RpcResultPtr result = caller.invoke(function);

    ASSERT_EQ(server.requests().size(), 1u);
    // Compared byte for byte: HTTP/1.0, the header order, the fixed agent string, then the body
    // from getRequestXml.
    EXPECT_EQ(server.requests()[0], "POST / HTTP/1.0\r\n"
                                    "Connection: Keep-Alive\r\n"
                                    "Content-Type: text/xml\r\n"
                                    "Content-Length: " +
                                        std::to_string(527 + uid.size()) +
                                        "\r\n"
                                        "Host: 127.0.0.1:" +
                                        std::to_string(server.port()) +
                                        "\r\n"
                                        "Accept: */*\r\n"
                                        "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                                        "\r\n" +
                                        body);
    ASSERT_TRUE(result->isStruct());
    EXPECT_EQ(result->getStruct()->memberByName("ERROR").getString(), "0");
    // callResult gives back the same result pointer that invoke returned.
    EXPECT_EQ(result, caller.callResult());
    // Cleared after success, ready for the next call.
    EXPECT_EQ(function->methodName(), "");
    EXPECT_EQ(function->count(), 0);
}

TEST(Caller, EmptyPathPostsToRoot) {
    RawServer server([](const std::string&) { return httpAnswer("HTTP/1.0 200 OK", openedResponse); });
    XmlRpc::RpcCaller caller;
    aimAt(caller, server);
    // An empty path is still sent as "/" in the request line.
    caller.options.path = "";
    caller.invokeXml("<x/>");
    ASSERT_EQ(server.requests().size(), 1u);
    // 17 is the length of "POST / HTTP/1.0\r\n".
    EXPECT_EQ(server.requests()[0].substr(0, 17), "POST / HTTP/1.0\r\n");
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

// A non-2xx status is thrown as HttpStatusError carrying the status line, code and body, and the
// method call keeps its name and parameters.
TEST_P(CallerStatus, RaisesWithTheStatusLineAndKeepsTheMethodCall) {
    const StatusCase& c = GetParam();
    RawServer server([&](const std::string&) { return httpAnswer(c.statusLine, openedResponse); });
    XmlRpc::RpcCaller caller;
    aimAt(caller, server);
    XmlRpc::RpcMethodCallPtr function = findObject("1.2.3");
    const std::string request = function->getRequestXml();
    try {
        caller.invoke(function);
        FAIL() << "no exception";
    } catch (const Net::HttpStatusError& e) {
        EXPECT_EQ(e.message(), c.statusLine);
        EXPECT_EQ(e.status(), c.code);
        EXPECT_EQ(e.body(), openedResponse);
    }
    EXPECT_EQ(caller.callResult(), nullptr); // the reader never ran
    EXPECT_EQ(function->methodName(), "findObject");
    EXPECT_EQ(function->getRequestXml(), request);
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
    // An empty or blank-only body gives error result 600, and a body that is not a method response
    // gives 601; both come back as results, not exceptions.
    for (const Case& c :
         {Case{"", 600, "The xml-rpc server returned a empty response"},
          Case{"\r\n  \r\n", 600, "The xml-rpc server returned a empty response"},
          Case{"<html><body>It works!</body></html>", 601, "Invalid payload received from xml-rpc server"}}) {
        RawServer server([&](const std::string&) { return httpAnswer("HTTP/1.1 200 OK", c.body); });
        XmlRpc::RpcCaller caller;
        aimAt(caller, server);
        XmlRpc::RpcMethodCallPtr function = findObject("1.2.3");
        XmlRpc::RpcResultPtr result = caller.invoke(function);
        ASSERT_TRUE(result->isError()) << c.body;
        EXPECT_EQ(result->getErrorCode(), c.code);
        EXPECT_EQ(result->getErrorMessage(), c.message);
        EXPECT_EQ(function->methodName(), ""); // a fault result is still a completed call
    }
}

TEST(Caller, EachInvokeOpensItsOwnConnection) {
    RawServer server([](const std::string&) { return httpAnswer("HTTP/1.1 200 OK", openedResponse); });
    XmlRpc::RpcCaller caller;
    aimAt(caller, server);
    XmlRpc::RpcMethodCallPtr function = findObject("1.2.3");
    caller.invoke(function);
    function = findObject("4.5.6");
    XmlRpc::RpcResultPtr second = caller.invoke(function);
    EXPECT_TRUE(second->isStruct());
    // The server keeps connections open, so two calls sharing one would show {0, 0}; {0, 1} means
    // each call connected anew.
    EXPECT_EQ(server.requestConnections(), (std::vector<int>{0, 1}));
}

TEST(Caller, TransportFailuresPassOutAndKeepTheMethodCall) {
    // A port that was just free: nothing listens there.
    int port;
    {
        // The server is destroyed at the end of this block, closing its listener, so the port now
        // has nothing listening.
        RawServer gone([](const std::string&) { return std::string(); });
        port = gone.port();
    }
    XmlRpc::RpcCaller caller;
    caller.options.host = "127.0.0.1";
    caller.options.port = port;
    XmlRpc::RpcMethodCallPtr function = findObject("1.2.3");
    // A refused connection is thrown as SocketError, and a count of 1 shows the query parameter
    // was kept.
    EXPECT_THROW(caller.invoke(function), Net::SocketError);
    EXPECT_EQ(function->methodName(), "findObject");
    EXPECT_EQ(function->count(), 1);
}

TEST(Caller, AnAnswerOverTheCapIsRefusedWithAClearError) {
    const std::string head = "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>";
    const std::string tail = "</string></value></param></params></methodResponse>";
    const auto answerOf = [&](std::size_t bytes) {
        // Pads the string value with x so the whole response body is exactly bytes long.
        return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
    };
    const std::size_t cap = 1024 * 1024;
    // The body alone fills the cap: with the head, the answer is over it.
    RawServer server([&](const std::string& request) {
        // Requests naming small get cap / 2 bytes, others exactly cap; a cap-sized body plus its
        // HTTP head is over the cap.
        return httpAnswer("HTTP/1.1 200 OK",
                          answerOf(request.find("small") != std::string::npos ? cap / 2 : cap));
    });
    XmlRpc::RpcCaller caller;
    aimAt(caller, server);
    caller.options.maxResponseBytes = cap;
    XmlRpc::RpcMethodCallPtr function = findObject("big");
    try {
        caller.invoke(function);
        FAIL() << "no exception";
    } catch (const Net::HttpClientError& e) {
        // 1048576 is cap, 1024 * 1024.
        EXPECT_EQ(e.message(), "Response too large: more than 1048576 bytes");
    }
    EXPECT_EQ(caller.callResult(), nullptr); // the reader never ran
    EXPECT_EQ(function->methodName(), "findObject");

    // The same caller works after the refusal, so the failed call left nothing behind that blocks
    // later calls.
    XmlRpc::RpcResultPtr result = caller.invoke(findObject("small"));
    ASSERT_TRUE(result->isString());
    // The value is the padding alone: 524288 bytes minus the head and tail lengths.
    EXPECT_EQ(result->getString(), std::string(cap / 2 - head.size() - tail.size(), 'x'));
}

TEST(Caller, SettingsDefaults) {
    XmlRpc::RpcCaller caller;
    EXPECT_EQ(caller.options.port, 80);
    EXPECT_FALSE(caller.options.useTls);
    EXPECT_FALSE(caller.options.proxyBasicAuth);
    EXPECT_FALSE(caller.fixNulls());
    // Silence is allowed as long as the whole call: a search of a large archive may take minutes.
    EXPECT_EQ(caller.options.readTimeout, std::chrono::seconds(120));
    EXPECT_GT(caller.options.connectTimeout, std::chrono::seconds(0));
    EXPECT_EQ(caller.options.callTimeout, std::chrono::seconds(120));
    // The default cap is the one a default-constructed Net::PostOptions carries.
    EXPECT_EQ(caller.options.maxResponseBytes, Net::PostOptions{}.maxResponseBytes);
}

} // namespace
