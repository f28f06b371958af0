// The HTTP client against real servers on loopback: the request bytes as they arrive, the
// answers it reads and refuses, the failures of the socket table, time-outs, TLS and proxies.
#include "net/HttpClient.h"
#include "tests/net/http_client_servers.h"
#include "tests/support/RootMountPoint.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

using namespace http_client_test;
using namespace std::chrono_literals;

namespace {

const std::string kDefaultAgent = "Mozilla/3.0 (compatible; Indy Library)";

HttpPostOptions Local(std::uint16_t port, std::string path = "/") {
    HttpPostOptions o;
    o.Host = "127.0.0.1";
    o.Port = port;
    o.Path = std::move(path);
    o.ReadTimeout = 5s;
    o.ConnectTimeout = 5s;
    return o;
}

std::string Head(const std::string& requestLine, const std::string& host, std::size_t length,
                 const std::string& agent = kDefaultAgent, const std::string& extra = {}) {
    return requestLine + "\r\nConnection: Keep-Alive\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(length) + "\r\nHost: " + host + "\r\nAccept: */*\r\nUser-Agent: " + agent + "\r\n" +
           extra + "\r\n";
}

// Runs a post and returns the message of what it raised, checking the exception's type.
template <class E> std::string FailureOf(const HttpPostOptions& o, const std::string& body = "<x/>") {
    try {
        HttpPost(o, body);
    } catch (const E& e) {
        return e.Message();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

TEST(HttpClient, SendsTheExactRequestBytesAndReturnsTheBodyByteForByte) {
    // Bytes a text conversion would change: zero, high bytes, line breaks, no trailing newline.
    const std::string body = std::string("<?xml version=\"1.0\"?>\r\n<a>\xE9\xFF\0\n", 31) + "end";
    const std::string answerBody = std::string("\x01\0\xFE<r/>\r\n", 9);
    LoopbackServer server(Answering("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" + answerBody));

    EXPECT_EQ(HttpPost(Local(server.Port(), "/RPC2"), body), answerBody);

    ASSERT_EQ(server.Received().size(), 1u);
    EXPECT_EQ(server.Received()[0],
              Head("POST /RPC2 HTTP/1.0", "127.0.0.1:" + std::to_string(server.Port()), body.size()) + body);
}

TEST(HttpClient, EachPostHasAConnectionOfItsOwnAndTheUserAgentAsGiven) {
    LoopbackServer server(Answering("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    HttpPostOptions o = Local(server.Port(), ""); // an empty path still makes a valid request line
    EXPECT_EQ(HttpPost(o, "a", "Vestrak test/1.0"), "ok");
    EXPECT_EQ(HttpPost(o, "b", "Vestrak test/1.0"), "ok");
    ASSERT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Received()[1],
              Head("POST / HTTP/1.0", "127.0.0.1:" + std::to_string(server.Port()), 1, "Vestrak test/1.0") +
                  "b");
}

// ---------------------------------------------------------------- answers

struct AnswerCase {
    const char* Name;
    std::string Answer;              // bytes the server sends after reading the request
    std::optional<std::string> Body; // the result, or
    int ErrorCode = 0;               // the protocol exception's code, or -1: connection closed, or
                                     // -2: HttpClientError
    std::string Message = {};        // the status line, or a part of HttpClientError's message
    std::string ErrorBody = {};
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.Name;
}

class HttpClientAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(HttpClientAnswers, AreReadOrRaisedAsTheyCame) {
    const AnswerCase& c = GetParam();
    LoopbackServer server(Answering(c.Answer));
    HttpPostOptions o = Local(server.Port());
    o.MaxResponseBytes = 4096;
    try {
        std::string body = HttpPost(o, "<x/>");
        ASSERT_TRUE(c.Body) << "returned " << body;
        EXPECT_EQ(body, *c.Body);
    } catch (const HttpStatusError& e) {
        ASSERT_GT(c.ErrorCode, 0) << e.what();
        EXPECT_EQ(e.Message(), c.Message);
        EXPECT_EQ(e.status(), c.ErrorCode);
        EXPECT_EQ(e.body(), c.ErrorBody);
    } catch (const ConnectionClosedError& e) {
        EXPECT_EQ(c.ErrorCode, -1) << e.what();
        EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
    } catch (const HttpClientError& e) {
        EXPECT_EQ(c.ErrorCode, -2) << e.what();
        EXPECT_NE(e.Message().find(c.Message), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.Connections(), 1); // nothing retried, no redirect followed
}

const std::string kLongReason =
    "Internal Server Error <html><body><h1>" + std::string(300, 'x') + "</h1></body></html>";

INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientAnswers,
    testing::Values(
        AnswerCase{"NotFound",
                   "HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\nnot here",
                   {},
                   404,
                   "HTTP/1.1 404 Not Found",
                   "not here"},
        AnswerCase{"ServerErrorLongReason",
                   "HTTP/1.1 500 " + kLongReason + "\r\nContent-Type: text/html\r\n\r\n<p>boom</p>",
                   {},
                   500,
                   // The line goes into messages shown to the user: cut, the cut marked.
                   ("HTTP/1.1 500 " + kLongReason).substr(0, 200) + "\u2026",
                   "<p>boom</p>"},
        AnswerCase{"RedirectNotFollowed",
                   "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:1/\r\n"
                   "Content-Length: 0\r\n\r\n",
                   {},
                   301,
                   "HTTP/1.1 301 Moved Permanently",
                   ""},
        AnswerCase{"InterimAnswersSkipped",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX-A: b\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<ok/>",
                   "<ok/>"},
        AnswerCase{"Chunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "4;ext=1\r\n<met\r\nA\r\nhodResp/>\n\r\n0\r\nX-Trailer: t\r\n\r\n",
                   "<methodResp/>\n"},
        AnswerCase{"ReadUntilClose", "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<until close/>",
                   "<until close/>"},
        AnswerCase{"EmptyBody", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
        AnswerCase{"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\n\r\n", ""},
        AnswerCase{"ClosesAtOnce", "", {}, -1},
        AnswerCase{"ClosesInsideTheHeader", "HTTP/1.1 200 OK\r\nContent-Le", {}, -1},
        AnswerCase{"BodyCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n<r/>", {}, -1},
        AnswerCase{"ChunkedCutShort", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n<r", {}, -1},
        AnswerCase{"NotHttp", "hello there\r\n\r\n", {}, -2, "Invalid HTTP response"},
        AnswerCase{"BadChunkSize",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n",
                   {},
                   -2,
                   "Invalid HTTP response"},
        AnswerCase{"DeclaredLengthBeyondTheCap",
                   "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n",
                   {},
                   -2,
                   "Response too large: more than 4096 bytes"},
        AnswerCase{"UntilCloseBodyBeyondTheCap",
                   "HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'z'),
                   {},
                   -2,
                   "Response too large"},
        // Heads a tolerant HTTP/1.x client reads; what follows the body shows that its length
        // was taken from the head.
        AnswerCase{"StatusLineWithoutReason", "HTTP/1.1 200\r\nContent-Length: 5\r\n\r\n<ok/>after", "<ok/>"},
        AnswerCase{"ErrorStatusWithoutReason",
                   "HTTP/1.1 404\r\nContent-Length: 3\r\n\r\nnot",
                   {},
                   404,
                   "HTTP/1.1 404",
                   "not"},
        AnswerCase{"LineEndsLfOnly",
                   "HTTP/1.1 200 OK\nContent-Type: text/xml\nContent-Length: 5\n\n<ok/>after", "<ok/>"},
        AnswerCase{"LowerCaseVersion", "http/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<ok/>after", "<ok/>"},
        AnswerCase{"BlankBeforeColon",
                   "HTTP/1.1 200 OK\r\nContent-Type : text/xml\r\nContent-Length\t: 5\r\n\r\n<ok/>after",
                   "<ok/>"},
        AnswerCase{"BlankBeforeColonChunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n5\r\n<ok/>\r\n0\r\n\r\nafter",
                   "<ok/>"},
        AnswerCase{"AllFourAtOnce", "http/1.0 200\nContent-Length : 5\n\n<ok/>after", "<ok/>"},
        AnswerCase{"LowerCaseErrorStatusAsReceived",
                   "http/1.1 500\nContent-Length: 4\n\nboom",
                   {},
                   500,
                   "http/1.1 500",
                   "boom"},
        AnswerCase{"TwoDigitStatus", "HTTP/1.1 20\r\n\r\n", {}, -2, "Invalid HTTP response"},
        AnswerCase{
            "HeaderLineWithoutColon", "HTTP/1.1 200 OK\nno colon here\n\n", {}, -2, "Invalid HTTP response"},
        AnswerCase{"EndlessInterimAnswers",
                   [] {
                       std::string s;
                       for (int i = 0; i < 400; ++i)
                           s += "HTTP/1.1 100 Continue\r\n\r\n";
                       return s;
                   }(),
                   {},
                   -2,
                   "Response too large"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------- socket failures

TEST(HttpClient, SocketFailuresCarryTheTableMessages) {
    FileDescriptor probe(ListeningSocket(1));
    const std::uint16_t closedPort = PortOf(probe.get());
    probe.reset();
    EXPECT_EQ(FailureOf<SocketError>(Local(closedPort)), "Socket Error # 10061\r\nConnection refused.");

    HttpPostOptions unknown = Local(80);
    unknown.Host = "no-such-host.invalid";
    EXPECT_EQ(FailureOf<SocketError>(unknown), "Socket Error # 11001\r\nHost not found.");
    unknown.Host = ""; // an unset host must not mean this machine
    EXPECT_EQ(FailureOf<SocketError>(unknown), "Socket Error # 11001\r\nHost not found.");

    // A reset in the middle of a body is a socket failure with the system's number and text.
    LoopbackServer resetting([](int fd, LoopbackServer&) {
        ReadMessage(PlainChannel(fd));
        PlainChannel(fd).Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<partial");
        std::this_thread::sleep_for(100ms);
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    try {
        HttpPost(Local(resetting.Port()), "<x/>");
        ADD_FAILURE() << "no exception";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.LastError, ECONNRESET);
        EXPECT_EQ(e.Message(),
                  "Socket Error # " + std::to_string(ECONNRESET) + "\r\n" + std::strerror(ECONNRESET));
    }
}

TEST(HttpClient, AServerThatClosesAtOnceIsAGracefulClose) {
    // Closing before our request has arrived or been read may reach us as a close or a reset;
    // either way no status line came. Repeated so that both orders of events occur.
    LoopbackServer closing([](int, LoopbackServer&) {});
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(FailureOf<ConnectionClosedError>(Local(closing.Port()), std::string(100000, 'x')),
                  "Connection Closed Gracefully.");
}

TEST(HttpClient, ConnectTimeOutWhenTheServerNeverCompletesTheConnection) {
    // A listener with a full accept queue drops further connection attempts unanswered.
    const FileDescriptor listener(ListeningSocket(0));
    std::vector<FileDescriptor> fillers;
    for (int i = 0; i < 4; ++i) {
        FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(PortOf(listener.get()));
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(100ms);
    HttpPostOptions o = Local(PortOf(listener.get()));
    o.ConnectTimeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf<SocketError>(o), "Socket Error # 10060\r\nConnection timed out.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s); // the option, not the system's own
}

TEST(HttpClient, OptionsThatCannotGoOnTheWireAreRefusedBeforeConnecting) {
    LoopbackServer server(Answering("HTTP/1.0 200 OK\r\n\r\n"));
    HttpPostOptions o = Local(server.Port());
    auto with = [&](auto change) {
        HttpPostOptions copy = o;
        change(copy);
        return copy;
    };
    FailureOf<HttpClientError>(with([](auto& c) { c.Path = "/\r\nX-Injected: 1"; }));
    FailureOf<HttpClientError>(with([](auto& c) { c.Host = "127.0.0.1\r\nX: y"; }));
    FailureOf<HttpClientError>(with([](auto& c) { c.Port = 70000; }));
    FailureOf<HttpClientError>(with([](auto& c) {
        c.ProxyHost = "127.0.0.1";
        c.ProxyPort = 0;
    }));
    try {
        HttpPost(o, "<x/>", "agent\r\nX-Injected: 1");
        ADD_FAILURE() << "no exception";
    } catch (const HttpClientError&) {
    }
    EXPECT_EQ(server.Connections(), 0);
}

// ---------------------------------------------------------------- time-outs

TEST(HttpClient, ReadTimeOutEndsAPostToAServerThatNeverAnswers) {
    LoopbackServer silent([](int fd, LoopbackServer& self) {
        self.Record(ReadMessage(PlainChannel(fd)));
        WaitForClose(fd);
    });
    HttpPostOptions o = Local(silent.Port());
    o.ReadTimeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf<ReadTimeoutError>(o), "Read Timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(silent.Received().size(), 1u); // the request went out whole before the wait
}

// Shutting down while the server thinks: another thread ends the wait at once.
TEST(HttpClient, ACancelledPostEndsAtOnceAndLaterPostsDoNotStart) {
    LoopbackServer silent([](int fd, LoopbackServer& self) {
        self.Record(ReadMessage(PlainChannel(fd)));
        WaitForClose(fd);
    });
    HttpPostOptions o = Local(silent.Port());
    o.Cancellation = std::make_shared<HttpCancellation>();
    std::thread canceller([&] {
        while (silent.Received().empty())
            std::this_thread::sleep_for(10ms);
        o.Cancellation->Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf<HttpCancelledError>(o), "Operation cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s); // far below the 60 s read time-out
    canceller.join();
    EXPECT_EQ(FailureOf<HttpCancelledError>(o), "Operation cancelled");
    EXPECT_EQ(silent.Connections(), 1);
}

TEST(HttpClient, AStalledErrorBodyIsAwaitedOnlyTheErrorBodyTimeOut) {
    LoopbackServer stalling([](int fd, LoopbackServer&) {
        ReadMessage(PlainChannel(fd));
        PlainChannel(fd).Write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial");
        WaitForClose(fd);
    });
    HttpPostOptions o = Local(stalling.Port());
    o.ReadTimeout = 30s;
    o.ErrorBodyTimeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf<ReadTimeoutError>(o), "Read Timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(HttpClient, ASlowAnswerThatKeepsSendingIsNotCutOff) {
    // Pauses longer than the error-body time-out, a whole answer longer than the read time-out:
    // only silence counts, and only an error body is held to the short time-out.
    LoopbackServer trickling([](int fd, LoopbackServer&) {
        ReadMessage(PlainChannel(fd));
        PlainChannel(fd).Write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
        for (char c : std::string("<slow>")) {
            std::this_thread::sleep_for(250ms);
            PlainChannel(fd).Write(std::string(1, c));
        }
        WaitForClose(fd);
    });
    HttpPostOptions o = Local(trickling.Port());
    o.ReadTimeout = 1s;
    o.ErrorBodyTimeout = 100ms;
    EXPECT_EQ(HttpPost(o, "<x/>"), "<slow>");
}

TEST(HttpClient, TheCallTimeOutEndsAnAnswerThatKeepsDripping) {
    // Never silent for long, so only the limit on the whole call can end it.
    LoopbackServer dripping([](int fd, LoopbackServer&) {
        ReadMessage(PlainChannel(fd));
        PlainChannel(fd).Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        for (int i = 0; i < 200 && PlainChannel(fd).Write("x"); ++i)
            std::this_thread::sleep_for(50ms);
    });
    HttpPostOptions o = Local(dripping.Port());
    o.ReadTimeout = 1s;
    o.CallTimeout = 800ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf<ReadTimeoutError>(o), "Read Timeout");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 750ms);
    EXPECT_LT(took, 3s);
}

// A name server that takes the query and never answers. The test runs again by itself in mount
// and network namespaces of its own, where /etc/resolv.conf names a silent UDP socket on this
// namespace's loopback; the system resolver would wait for it far longer than the time-out.
TEST(HttpClient, ANameServerThatNeverAnswersEndsWithinTheConnectTimeOut) {
    if (!std::getenv("VESTRAK_SILENT_NAME_SERVER")) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a mount and a network namespace";
        if (!RootIsMountPoint())
            FAIL() << kRootNotAMountPoint;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string command =
            "unshare --mount --net sh -c 'ip link set lo up && VESTRAK_SILENT_NAME_SERVER=1 exec \"" + self +
            "\" --gtest_filter=HttpClient.ANameServerThatNeverAnswersEndsWithinTheConnectTimeOut'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }

    TempFolder folder;
    auto replace = [&](const char* system, const std::string& text) {
        const std::string mine = folder.File(std::filesystem::path(system).filename());
        std::FILE* f = std::fopen(mine.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        ASSERT_EQ(::mount(mine.c_str(), system, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    };
    replace("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
    replace("/etc/nsswitch.conf", "hosts: files dns\n");
    const FileDescriptor silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(53);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0)
        << std::strerror(errno);

    HttpPostOptions o = Local(8080);
    o.Host = "horos.vestrak-test";
    o.ConnectTimeout = 1500ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf<SocketError>(o), "Socket Error # 11001\r\nHost not found.");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 4s);
    // The query did reach the silent server: the wait was the lookup's.
    pollfd p{silent.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
}

// ---------------------------------------------------------------- proxy

struct ProxyCase {
    const char* Name;
    bool ProxyRequiresAuth;
    bool SendAuth;
    bool TargetUnknownOnPort80; // only the proxy looks the target up: it answers 502
    int ExpectedError;          // 0: the origin's answer comes back
};

void PrintTo(const ProxyCase& c, std::ostream* os) {
    *os << c.Name;
}

class HttpClientProxy : public testing::TestWithParam<ProxyCase> {};

TEST_P(HttpClientProxy, PutsTheFullUrlInTheRequestLineAndTheCredentialsLast) {
    const ProxyCase& c = GetParam();
    const std::string credentials = "Basic " + std::string("YW5hOnMzY3I6ZXQgw7E="); // "ana:s3cr:et ñ"
    LoopbackServer origin(Answering("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n<orig/>"));
    LoopbackServer proxy(ForwardingProxy(c.ProxyRequiresAuth ? credentials : ""));

    HttpPostOptions o = Local(c.TargetUnknownOnPort80 ? 80 : origin.Port(), "/RPC2");
    o.Host = c.TargetUnknownOnPort80 ? "horos.invalid" : "localhost";
    o.ProxyHost = "127.0.0.1";
    o.ProxyPort = proxy.Port();
    o.ProxyUser = "ana";
    o.ProxyPassword = "s3cr:et \xC3\xB1";
    o.ProxyBasicAuth = c.SendAuth;
    const std::string body = "<methodCall/>";
    try {
        EXPECT_EQ(HttpPost(o, body), "<orig/>");
        EXPECT_EQ(c.ExpectedError, 0);
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), c.ExpectedError);
        EXPECT_EQ(std::string(e.what()).find("s3cr"), std::string::npos);
    }

    const std::string authority =
        c.TargetUnknownOnPort80 ? "horos.invalid" : "localhost:" + std::to_string(origin.Port());
    const std::string expected =
        Head("POST http://" + authority + "/RPC2 HTTP/1.0", authority, body.size(), kDefaultAgent,
             c.SendAuth ? "Proxy-Authorization: " + credentials + "\r\n" : "") +
        body;
    ASSERT_EQ(proxy.Received().size(), 1u);
    EXPECT_EQ(proxy.Received()[0], expected);
    if (c.ExpectedError == 0) {
        EXPECT_EQ(origin.Received(), std::vector<std::string>{expected});
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpClientProxy,
                         testing::Values(ProxyCase{"Plain", false, false, false, 0},
                                         ProxyCase{"BasicAuth", true, true, false, 0},
                                         ProxyCase{"AuthRequiredButNotSent", true, false, false, 407},
                                         ProxyCase{"Port80LeftOutOfUrlAndHost", false, false, true, 502}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------- TLS

TEST(HttpClientTls, PostsOverTlsWithTheClientCertificateAndChecksTheServer) {
    TestPki pki;
    TlsServer server(pki, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<tls/>", {.RequireClientCert = true});
    HttpPostOptions o = Local(server.Port(), "/RPC2");
    o.Host = "localhost";
    o.UseTls = true;
    o.TlsRootCertFile = pki.RootFile;
    o.TlsCertFile = pki.ClientCertFile;
    o.TlsKeyFile = pki.ClientKeyFile;

    EXPECT_EQ(HttpPost(o, "<q/>"), "<tls/>");
    ASSERT_EQ(server.Received().size(), 1u);
    EXPECT_EQ(server.Received()[0],
              "vestrak-client\n" +
                  Head("POST /RPC2 HTTP/1.0", "localhost:" + std::to_string(server.Port()), 4) + "<q/>");
}

TEST(HttpClientTls, RefusesServersItCannotTrustAndKeepsTheKeyFileOutOfMessages) {
    TestPki pki;
    TlsServer server(pki, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {.RequireClientCert = true});
    TlsServer misnamed(pki, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {.WrongName = true});
    HttpPostOptions good = Local(server.Port());
    good.Host = "localhost";
    good.UseTls = true;
    good.TlsRootCertFile = pki.RootFile;
    good.TlsCertFile = pki.ClientCertFile;
    good.TlsKeyFile = pki.ClientKeyFile;

    HttpPostOptions o = good;
    o.TlsRootCertFile = pki.OtherRootFile;
    EXPECT_NE(FailureOf<HttpClientError>(o).find("certificate verify failed"), std::string::npos);

    o = good;
    o.Host = "127.0.0.1"; // the certificate names localhost only
    EXPECT_NE(FailureOf<HttpClientError>(o).find("certificate verify failed"), std::string::npos);

    o = good;
    o.Port = misnamed.Port(); // a certificate of our root, for another name
    EXPECT_NE(FailureOf<HttpClientError>(o).find("certificate verify failed"), std::string::npos);

    o = good;
    o.TlsCertFile.clear();
    o.TlsKeyFile.clear();
    FailureOf<HttpClientError>(o); // the server wants a client certificate

    o = good;
    o.TlsKeyFile = pki.Folder.File("missing-secret.key");
    EXPECT_EQ(FailureOf<HttpClientError>(o).find("missing-secret"), std::string::npos);
    o.TlsKeyFile = pki.ServerKeyFile; // a key of another certificate
    EXPECT_EQ(FailureOf<HttpClientError>(o).find("server.key"), std::string::npos);

    // None of the refused attempts got as far as a request.
    EXPECT_TRUE(server.Received().empty());
    EXPECT_TRUE(misnamed.Received().empty());
}

TEST(HttpClientTls, GoesThroughTheProxyInACONNECTTunnelThatAloneSeesTheCredentials) {
    TestPki pki;
    TlsServer server(pki, "HTTP/1.0 200 OK\r\n\r\n<until close notify/>");
    const std::string credentials = "Basic dTpw"; // "u:p"
    LoopbackServer proxy(ForwardingProxy(credentials));
    HttpPostOptions o = Local(server.Port(), "/RPC2");
    o.Host = "localhost";
    o.UseTls = true;
    o.TlsRootCertFile = pki.RootFile;
    o.ProxyHost = "127.0.0.1";
    o.ProxyPort = proxy.Port();
    o.ProxyUser = "u";
    o.ProxyPassword = "p";
    o.ProxyBasicAuth = true;

    EXPECT_EQ(HttpPost(o, "<q/>"), "<until close notify/>");
    const std::string authority = "localhost:" + std::to_string(server.Port());
    EXPECT_EQ(proxy.Received(),
              std::vector<std::string>{"CONNECT " + authority + " HTTP/1.0\r\nHost: " + authority +
                                       "\r\nUser-Agent: " + kDefaultAgent +
                                       "\r\nProxy-Authorization: " + credentials + "\r\n\r\n"});
    EXPECT_EQ(server.Received(),
              std::vector<std::string>{"-\n" + Head("POST /RPC2 HTTP/1.0", authority, 4) + "<q/>"});

    // A proxy that refuses the tunnel ends the post with its own status line.
    o.ProxyBasicAuth = false;
    EXPECT_EQ(FailureOf<HttpStatusError>(o), "HTTP/1.0 407 Proxy Authentication Required");
}

TEST(HttpClientTls, AnUntilCloseBodyCutWithoutCloseNotifyIsNoAnswer) {
    // Over TLS only close_notify shows that a body read until the close came whole.
    TestPki pki;
    TlsServer server(pki, "HTTP/1.0 200 OK\r\n\r\n<maybe cut", {.CloseNotify = false});
    HttpPostOptions o = Local(server.Port());
    o.Host = "localhost";
    o.UseTls = true;
    o.TlsRootCertFile = pki.RootFile;
    FailureOf<ConnectionClosedError>(o);
}

} // namespace
