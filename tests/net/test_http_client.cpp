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

using namespace HttpClientTest;
using namespace std::chrono_literals;

namespace {

// The agent the client sends when the caller passes none; head() takes it as its default, so
// expected bytes match a post made without an agent argument.
const std::string kDefaultAgent = "Mozilla/3.0 (compatible; Indy Library)";

// Options for a direct post to the loopback server on port. The 5 s read and connect time-outs
// bound a case that goes wrong, and time-out tests override the one they measure.
Net::PostOptions local(std::uint16_t port, std::string path = "/") {
    Net::PostOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.path = std::move(path);
    o.readTimeout = 5s;
    o.connectTimeout = 5s;
    return o;
}

// Builds the exact head the client must send: a fixed header order, then extra, then the blank
// line. length is the body size, e.g. the 4-byte body "<q/>" gives "Content-Length: 4".
std::string head(const std::string& requestLine, const std::string& host, std::size_t length,
                 const std::string& agent = kDefaultAgent, const std::string& extra = {}) {
    // extra is placed just before the final CRLF, so a non-empty extra must end in its own CRLF,
    // as the proxy case's "Proxy-Authorization: ...\r\n" does.
    return requestLine + "\r\nConnection: Keep-Alive\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(length) + "\r\nHost: " + host + "\r\nAccept: */*\r\nUser-Agent: " + agent + "\r\n" +
           extra + "\r\n";
}

// Runs a post and returns the message of what it raised, checking the exception's type.
template <class E> std::string failureOf(const Net::PostOptions& o, const std::string& body = "<x/>") {
    // E is caught first, so any exception derived from E counts as expected. Any other
    // std::exception is recorded as a failure and gives an empty string.
    try {
        Net::post(o, body);
    } catch (const E& e) {
        return e.message();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what();
        return {};
    }
    // A post that returns normally is a failure too. The empty result only lets the caller's
    // checks run on; the failure is already recorded.
    ADD_FAILURE() << "no exception";
    return {};
}

TEST(HttpClient, SendsTheExactRequestBytesAndReturnsTheBodyByteForByte) {
    // Bytes a text conversion would change: zero, high bytes, line breaks, no trailing newline.
    const std::string body = std::string("<?xml version=\"1.0\"?>\r\n<a>\xE9\xFF\0\n", 31) + "end";
    // Built with an explicit length of 9 because of the embedded zero byte: \x01, \0, \xFE, "<r/>"
    // and CRLF. The answer's Content-Length: 9 must match that count.
    const std::string answerBody = std::string("\x01\0\xFE<r/>\r\n", 9);
    LoopbackServer server(answering("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" + answerBody));

    // The returned body must equal answerBody byte for byte, so the zero and the high bytes must
    // survive the client's reading.
    EXPECT_EQ(Net::post(local(server.port(), "/RPC2"), body), answerBody);

    ASSERT_EQ(server.received().size(), 1u);
    // The client sends HTTP/1.0 even though the server answers 1.1, and the Host header carries
    // the port.
    EXPECT_EQ(server.received()[0],
              head("POST /RPC2 HTTP/1.0", "127.0.0.1:" + std::to_string(server.port()), body.size()) + body);
}

TEST(HttpClient, EachPostHasAConnectionOfItsOwnAndTheUserAgentAsGiven) {
    LoopbackServer server(answering("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    Net::PostOptions o = local(server.port(), ""); // an empty path still makes a valid request line
    // The same options are used twice; only the body and the agent given as the third argument
    // differ.
    EXPECT_EQ(Net::post(o, "a", "Vestrak test/1.0"), "ok");
    EXPECT_EQ(Net::post(o, "b", "Vestrak test/1.0"), "ok");
    // Two accepted connections show the second post did not reuse the first, even though the head
    // says Keep-Alive.
    ASSERT_EQ(server.connections(), 2);
    // Index 1 is the second post. Its request line shows the empty path sent as "/".
    EXPECT_EQ(server.received()[1],
              head("POST / HTTP/1.0", "127.0.0.1:" + std::to_string(server.port()), 1, "Vestrak test/1.0") +
                  "b");
}

// ---------------------------------------------------------------- answers

struct AnswerCase {
    // Used as the test's name by the generator at the end of the instantiation, so it may hold
    // only letters and digits.
    const char* name;
    std::string answer;              // bytes the server sends after reading the request
    std::optional<std::string> body; // the result, or
    int errorCode = 0;               // the protocol exception's code, or -1: connection closed, or
                                     // -2: HttpClientError
    std::string message = {};        // the status line, or a part of HttpClientError's message
    // Compared with HttpStatusError::body(); it stays empty for every other outcome.
    std::string errorBody = {};
};

// Lets gtest print the case name instead of the raw bytes when a case fails.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

// Each AnswerCase runs against its own scripted server.
class HttpClientAnswers : public testing::TestWithParam<AnswerCase> {};

// Each branch first checks that the case expected this outcome. An exception of any other type
// escapes, and gtest reports it as a failure.
TEST_P(HttpClientAnswers, AreReadOrRaisedAsTheyCame) {
    const AnswerCase& c = GetParam();
    LoopbackServer server(answering(c.answer));
    Net::PostOptions o = local(server.port());
    // The "too large" cases are measured against this 4096-byte cap, e.g. 5000 'z' bytes in an
    // until-close body exceed it.
    o.maxResponseBytes = 4096;
    try {
        std::string body = Net::post(o, "<x/>");
        ASSERT_TRUE(c.body) << "returned " << body;
        EXPECT_EQ(body, *c.body);
    } catch (const Net::HttpStatusError& e) {
        ASSERT_GT(c.errorCode, 0) << e.what();
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.status(), c.errorCode);
        EXPECT_EQ(e.body(), c.errorBody);
    } catch (const Net::ConnectionClosedError& e) {
        EXPECT_EQ(c.errorCode, -1) << e.what();
        EXPECT_EQ(e.message(), "Connection Closed Gracefully.");
    } catch (const Net::HttpClientError& e) {
        EXPECT_EQ(c.errorCode, -2) << e.what();
        EXPECT_NE(e.message().find(c.message), std::string::npos) << e.what();
    }
    // Also covers the 301 case, whose Location points at another port: the count stays 1.
    EXPECT_EQ(server.connections(), 1); // nothing retried, no redirect followed
}

// Long enough that "HTTP/1.1 500 " plus this text is over 200 characters, so the expected message
// is its first 200 characters plus the ellipsis.
const std::string kLongReason =
    "Internal Server Error <html><body><h1>" + std::string(300, 'x') + "</h1></body></html>";

// The name lambda at the end turns each AnswerCase's name into the test's name.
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
                       // Each interim head "HTTP/1.1 100 Continue\r\n\r\n" is 25 bytes; 400 of
                       // them make 10000 bytes. That is past the 4096 cap, so interim heads must
                       // count against the limit rather than be skipped without end.
                       std::string s;
                       for (int i = 0; i < 400; ++i)
                           s += "HTTP/1.1 100 Continue\r\n\r\n";
                       return s;
                   }(),
                   {},
                   -2,
                   "Response too large"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- socket failures

TEST(HttpClient, SocketFailuresCarryTheTableMessages) {
    // Binding a listener, reading its port and closing it leaves a loopback port with no listener,
    // so the connect is refused.
    Core::FileDescriptor probe(listeningSocket(1));
    const std::uint16_t closedPort = portOf(probe.get());
    probe.reset();
    EXPECT_EQ(failureOf<Net::SocketError>(local(closedPort)), "Socket Error # 10061\r\nConnection refused.");

    // Port 80 is never reached: a name under .invalid does not resolve, so the failure comes from
    // the lookup.
    Net::PostOptions unknown = local(80);
    unknown.host = "no-such-host.invalid";
    EXPECT_EQ(failureOf<Net::SocketError>(unknown), "Socket Error # 11001\r\nHost not found.");
    unknown.host = ""; // an unset host must not mean this machine
    EXPECT_EQ(failureOf<Net::SocketError>(unknown), "Socket Error # 11001\r\nHost not found.");

    // A reset in the middle of a body is a socket failure with the system's number and text.
    LoopbackServer resetting([](int fd, LoopbackServer&) {
        // Reads the request, then promises 100 body bytes but sends only "<partial" (8 bytes).
        readMessage(plainChannel(fd));
        plainChannel(fd).write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<partial");
        // The pause lets the partial body reach the client first, so the reset arrives while the
        // body is being read.
        std::this_thread::sleep_for(100ms);
        // Lingering on with a zero time makes the close, when LoopbackServer::run's descriptor
        // goes out of scope after this session returns, send a reset instead of a normal close.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    try {
        Net::post(local(resetting.port()), "<x/>");
        ADD_FAILURE() << "no exception";
    } catch (const Net::SocketError& e) {
        // lastError holds the system error number, and the message text comes from strerror for
        // that number.
        EXPECT_EQ(e.lastError, ECONNRESET);
        EXPECT_EQ(e.message(),
                  "Socket Error # " + std::to_string(ECONNRESET) + "\r\n" + std::strerror(ECONNRESET));
    }
}

TEST(HttpClient, AServerThatClosesAtOnceIsAGracefulClose) {
    // Closing before our request has arrived or been read may reach us as a close or a reset;
    // either way no status line came. Repeated so that both orders of events occur.
    LoopbackServer closing([](int, LoopbackServer&) {});
    // A 100000-byte body keeps the client writing while the server has already closed.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(failureOf<Net::ConnectionClosedError>(local(closing.port()), std::string(100000, 'x')),
                  "Connection Closed Gracefully.");
}

TEST(HttpClient, ConnectTimeOutWhenTheServerNeverCompletesTheConnection) {
    // A listener with a full accept queue drops further connection attempts unanswered.
    const Core::FileDescriptor listener(listeningSocket(0));
    // Even a zero backlog lets a few connections queue. Four connects fill the queue, and they are
    // kept here so they stay open for the whole test.
    std::vector<Core::FileDescriptor> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so each connect returns at once instead of waiting for the handshake.
        Core::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(portOf(listener.get()));
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(std::move(fd));
    }
    // Gives the filler handshakes time to land in the accept queue before the post tries.
    std::this_thread::sleep_for(100ms);
    Net::PostOptions o = local(portOf(listener.get()));
    // 300 ms is far below the system's own connect time-out, so an end within 10 s shows this
    // option was applied.
    o.connectTimeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf<Net::SocketError>(o), "Socket Error # 10060\r\nConnection timed out.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s); // the option, not the system's own
}

TEST(HttpClient, OptionsThatCannotGoOnTheWireAreRefusedBeforeConnecting) {
    LoopbackServer server(answering("HTTP/1.0 200 OK\r\n\r\n"));
    Net::PostOptions o = local(server.port());
    // Each check changes a copy, so one bad field is tested at a time against otherwise valid
    // options.
    auto with = [&](auto change) {
        Net::PostOptions copy = o;
        change(copy);
        return copy;
    };
    // A CRLF in the path would put a header of its own into the request.
    failureOf<Net::HttpClientError>(with([](auto& c) { c.path = "/\r\nX-Injected: 1"; }));
    failureOf<Net::HttpClientError>(with([](auto& c) { c.host = "127.0.0.1\r\nX: y"; }));
    // 70000 is beyond the 16-bit port range, which ends at 65535.
    failureOf<Net::HttpClientError>(with([](auto& c) { c.port = 70000; }));
    // A proxy host given with proxy port 0 must be refused too.
    failureOf<Net::HttpClientError>(with([](auto& c) {
        c.proxyHost = "127.0.0.1";
        c.proxyPort = 0;
    }));
    try {
        // The agent is a separate argument of post, so its CRLF is checked here rather than
        // through the options.
        Net::post(o, "<x/>", "agent\r\nX-Injected: 1");
        ADD_FAILURE() << "no exception";
    } catch (const Net::HttpClientError&) {
    }
    // No connections at all shows that every refusal came before connecting.
    EXPECT_EQ(server.connections(), 0);
}

// ---------------------------------------------------------------- time-outs

TEST(HttpClient, ReadTimeOutEndsAPostToAServerThatNeverAnswers) {
    // Records the request, then never answers and only waits for the client to close.
    LoopbackServer silent([](int fd, LoopbackServer& self) {
        self.record(readMessage(plainChannel(fd)));
        waitForClose(fd);
    });
    Net::PostOptions o = local(silent.port());
    // A 300 ms read time-out against a server that never sends, so the whole test takes well under
    // a second.
    o.readTimeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf<Net::ReadTimeoutError>(o), "Read Timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(silent.received().size(), 1u); // the request went out whole before the wait
}

// Shutting down while the server thinks: another thread ends the wait at once.
TEST(HttpClient, ACancelledPostEndsAtOnceAndLaterPostsDoNotStart) {
    // The same silent server as above, so the post can only end by cancellation.
    LoopbackServer silent([](int fd, LoopbackServer& self) {
        self.record(readMessage(plainChannel(fd)));
        waitForClose(fd);
    });
    Net::PostOptions o = local(silent.port());
    // A shared object, so the canceller thread and the post see the same cancellation.
    o.cancellation = std::make_shared<Net::HttpCancellation>();
    // Waits until the server has recorded the request, so the cancel lands while the post waits
    // for the answer, not before it connects.
    std::thread canceller([&] {
        while (silent.received().empty())
            std::this_thread::sleep_for(10ms);
        o.cancellation->cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf<Net::HttpCancelledError>(o), "Operation cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s); // far below the 60 s read time-out
    canceller.join();
    // The cancellation stays set: a later post fails the same way.
    EXPECT_EQ(failureOf<Net::HttpCancelledError>(o), "Operation cancelled");
    // The second post never connected, so the count stays 1.
    EXPECT_EQ(silent.connections(), 1);
}

TEST(HttpClient, AStalledErrorBodyIsAwaitedOnlyTheErrorBodyTimeOut) {
    LoopbackServer stalling([](int fd, LoopbackServer&) {
        readMessage(plainChannel(fd));
        // A 500 head promising 100 bytes, then only the 7 bytes of "partial", with the connection
        // left open.
        plainChannel(fd).write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial");
        waitForClose(fd);
    });
    Net::PostOptions o = local(stalling.port());
    // With 30 s the read time-out alone would keep the test waiting long; ending below 10 s shows
    // the 200 ms error-body time-out applied.
    o.readTimeout = 30s;
    o.errorBodyTimeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf<Net::ReadTimeoutError>(o), "Read Timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(HttpClient, ASlowAnswerThatKeepsSendingIsNotCutOff) {
    // Pauses longer than the error-body time-out, a whole answer longer than the read time-out:
    // only silence counts, and only an error body is held to the short time-out.
    LoopbackServer trickling([](int fd, LoopbackServer&) {
        readMessage(plainChannel(fd));
        // The answer comes as a 200, so the error-body time-out does not apply to it.
        plainChannel(fd).write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
        // Six bytes at 250 ms each take about 1.5 s, more than the 1 s read time-out. Each gap is
        // longer than the 100 ms error-body time-out but shorter than the read time-out.
        for (char c : std::string("<slow>")) {
            std::this_thread::sleep_for(250ms);
            plainChannel(fd).write(std::string(1, c));
        }
        waitForClose(fd);
    });
    Net::PostOptions o = local(trickling.port());
    o.readTimeout = 1s;
    o.errorBodyTimeout = 100ms;
    EXPECT_EQ(Net::post(o, "<x/>"), "<slow>");
}

TEST(HttpClient, TheCallTimeOutEndsAnAnswerThatKeepsDripping) {
    // Never silent for long, so only the limit on the whole call can end it.
    LoopbackServer dripping([](int fd, LoopbackServer&) {
        readMessage(plainChannel(fd));
        plainChannel(fd).write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        // Up to 200 bytes at 50 ms gaps, about 10 s in all; the loop ends early once a write fails
        // after the client has gone.
        for (int i = 0; i < 200 && plainChannel(fd).write("x"); ++i)
            std::this_thread::sleep_for(50ms);
    });
    Net::PostOptions o = local(dripping.port());
    o.readTimeout = 1s;
    // The 50 ms gaps never reach the 1 s read time-out, so only the 800 ms limit on the whole call
    // ends the post.
    o.callTimeout = 800ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf<Net::ReadTimeoutError>(o), "Read Timeout");
    const auto took = std::chrono::steady_clock::now() - start;
    // The bounds allow scheduling slack around 800 ms: at least 750 ms, at most 3 s.
    EXPECT_GE(took, 750ms);
    EXPECT_LT(took, 3s);
}

// A name server that takes the query and never answers. The test runs again by itself in mount
// and network namespaces of its own, where /etc/resolv.conf names a silent UDP socket on this
// namespace's loopback; the system resolver would wait for it far longer than the time-out.
TEST(HttpClient, ANameServerThatNeverAnswersEndsWithinTheConnectTimeOut) {
    // Without the variable this is the outer run. It re-runs this test alone under unshare, and
    // the inner run sets the variable.
    if (!std::getenv("VESTRAK_SILENT_NAME_SERVER")) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a mount and a network namespace";
        if (!rootIsMountPoint())
            FAIL() << kRootNotAMountPoint;
        // The path of the running test binary, so the inner run executes the same program.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        // A new network namespace starts with loopback down, so it is brought up before the inner
        // run binds to 127.0.0.1.
        const std::string command =
            "unshare --mount --net sh -c 'ip link set lo up && VESTRAK_SILENT_NAME_SERVER=1 exec \"" + self +
            "\" --gtest_filter=HttpClient.ANameServerThatNeverAnswersEndsWithinTheConnectTimeOut'";
        // A zero exit status means the inner run passed.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }

    TempFolder folder;
    // Writes text to a temp file and bind-mounts it over the system file. Only this mount
    // namespace sees the change.
    auto replace = [&](const char* system, const std::string& text) {
        const std::string mine = folder.file(std::filesystem::path(system).filename());
        std::FILE* f = std::fopen(mine.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        ASSERT_EQ(::mount(mine.c_str(), system, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    };
    // With 30 s per try and 3 attempts, the resolver alone could wait up to 90 s, far past the 1.5
    // s connect time-out.
    replace("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
    // Hosts come from files, then DNS, so a name missing from the hosts file sends a query to the
    // silent socket.
    replace("/etc/nsswitch.conf", "hosts: files dns\n");
    // A UDP socket bound to port 53 that is never read, so each query stays queued and unanswered.
    const Core::FileDescriptor silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(53);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0)
        << std::strerror(errno);

    // Port 8080 is never reached; the post fails at the lookup.
    Net::PostOptions o = local(8080);
    o.host = "horos.vestrak-test";
    o.connectTimeout = 1500ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf<Net::SocketError>(o), "Socket Error # 11001\r\nHost not found.");
    const auto took = std::chrono::steady_clock::now() - start;
    // At least 1400 ms shows the lookup waited almost the whole connect time-out instead of
    // failing early.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 4s);
    // The query did reach the silent server: the wait was the lookup's.
    pollfd p{silent.get(), POLLIN, 0};
    // A zero-timeout poll returns 1 only if a datagram is already queued on the socket.
    EXPECT_EQ(::poll(&p, 1, 0), 1);
}

// ---------------------------------------------------------------- proxy

struct ProxyCase {
    const char* name;
    bool proxyRequiresAuth;
    bool sendAuth;
    bool targetUnknownOnPort80; // only the proxy looks the target up: it answers 502
    int expectedError;          // 0: the origin's answer comes back
};

void PrintTo(const ProxyCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpClientProxy : public testing::TestWithParam<ProxyCase> {};

TEST_P(HttpClientProxy, PutsTheFullUrlInTheRequestLineAndTheCredentialsLast) {
    const ProxyCase& c = GetParam();
    // The value the proxy checks is derived from proxyUser and proxyPassword below. The password
    // holds a colon, a blank and two UTF-8 bytes, so the encoding must keep them all.
    const std::string credentials = "Basic " + std::string("YW4yNuObF2U3PRQsj2L="); // "ana:s3cr:et ñ"
    LoopbackServer origin(answering("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n<orig/>"));
    LoopbackServer proxy(forwardingProxy(c.proxyRequiresAuth ? credentials : ""));

    // Port 80 with an unresolvable host: only the proxy tries the lookup, and its failed connect
    // gives 502.
    Net::PostOptions o = local(c.targetUnknownOnPort80 ? 80 : origin.port(), "/RPC2");
    // The target is named, not given as an address, so the name appears in the absolute URL and
    // the Host header.
    o.host = c.targetUnknownOnPort80 ? "horos.invalid" : "localhost";
    o.proxyHost = "127.0.0.1";
    o.proxyPort = proxy.port();
    o.proxyUser = "ana";
    o.proxyPassword = "s3cr:et \xC3\xB1";
    o.proxyBasicAuth = c.sendAuth;
    const std::string body = "<methodCall/>";
    try {
        EXPECT_EQ(Net::post(o, body), "<orig/>");
        EXPECT_EQ(c.expectedError, 0);
    } catch (const Net::HttpStatusError& e) {
        EXPECT_EQ(e.status(), c.expectedError);
        // The password must not appear in the error text, even when the proxy refuses.
        EXPECT_EQ(std::string(e.what()).find("s3cr"), std::string::npos);
    }

    const std::string authority =
        c.targetUnknownOnPort80 ? "horos.invalid" : "localhost:" + std::to_string(origin.port());
    const std::string expected =
        head("POST http://" + authority + "/RPC2 HTTP/1.0", authority, body.size(), kDefaultAgent,
             c.sendAuth ? "Proxy-Authorization: " + credentials + "\r\n" : "") +
        body;
    ASSERT_EQ(proxy.received().size(), 1u);
    EXPECT_EQ(proxy.received()[0], expected);
    // The proxy passes the request on unchanged, so the origin must have received the same bytes
    // the proxy recorded.
    if (c.expectedError == 0) {
        EXPECT_EQ(origin.received(), std::vector<std::string>{expected});
    }
}

// Each ProxyCase's name becomes its test's name.
INSTANTIATE_TEST_SUITE_P(Table, HttpClientProxy,
                         testing::Values(ProxyCase{"Plain", false, false, false, 0},
                                         ProxyCase{"BasicAuth", true, true, false, 0},
                                         ProxyCase{"AuthRequiredButNotSent", true, false, false, 407},
                                         ProxyCase{"Port80LeftOutOfUrlAndHost", false, false, true, 502}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- TLS

TEST(HttpClientTls, PostsOverTlsWithTheClientCertificateAndChecksTheServer) {
    TestPki pki;
    // The server requires a client certificate signed by the test root and records its common
    // name.
    TlsServer server(pki, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<tls/>", {.requireClientCert = true});
    Net::PostOptions o = local(server.port(), "/RPC2");
    o.host = "localhost";
    o.useTls = true;
    o.tlsRootCertFile = pki.rootFile;
    o.tlsCertFile = pki.clientCertFile;
    o.tlsKeyFile = pki.clientKeyFile;

    EXPECT_EQ(Net::post(o, "<q/>"), "<tls/>");
    ASSERT_EQ(server.received().size(), 1u);
    // The first line is the client certificate's common name, then the plain request as it arrived
    // inside TLS.
    EXPECT_EQ(server.received()[0],
              "vestrak-client\n" +
                  head("POST /RPC2 HTTP/1.0", "localhost:" + std::to_string(server.port()), 4) + "<q/>");
}

TEST(HttpClientTls, RefusesServersItCannotTrustAndKeepsTheKeyFileOutOfMessages) {
    TestPki pki;
    TlsServer server(pki, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {.requireClientCert = true});
    // Signed by the same root, but for elsewhere.example only.
    TlsServer misnamed(pki, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {.wrongName = true});
    Net::PostOptions good = local(server.port());
    good.host = "localhost";
    good.useTls = true;
    good.tlsRootCertFile = pki.rootFile;
    good.tlsCertFile = pki.clientCertFile;
    good.tlsKeyFile = pki.clientKeyFile;

    Net::PostOptions o = good;
    // A root that did not sign the server's certificate.
    o.tlsRootCertFile = pki.otherRootFile;
    EXPECT_NE(failureOf<Net::HttpClientError>(o).find("certificate verify failed"), std::string::npos);

    o = good;
    o.host = "127.0.0.1"; // the certificate names localhost only
    EXPECT_NE(failureOf<Net::HttpClientError>(o).find("certificate verify failed"), std::string::npos);

    o = good;
    o.port = misnamed.port(); // a certificate of our root, for another name
    EXPECT_NE(failureOf<Net::HttpClientError>(o).find("certificate verify failed"), std::string::npos);

    o = good;
    o.tlsCertFile.clear();
    o.tlsKeyFile.clear();
    failureOf<Net::HttpClientError>(o); // the server wants a client certificate

    o = good;
    // A key path that does not exist; the error message must not contain the file's name.
    o.tlsKeyFile = pki.folder.file("missing-secret.key");
    EXPECT_EQ(failureOf<Net::HttpClientError>(o).find("missing-secret"), std::string::npos);
    o.tlsKeyFile = pki.serverKeyFile; // a key of another certificate
    EXPECT_EQ(failureOf<Net::HttpClientError>(o).find("server.key"), std::string::npos);

    // None of the refused attempts got as far as a request.
    EXPECT_TRUE(server.received().empty());
    // misnamed fails in the handshake too, so no request is recorded there either.
    EXPECT_TRUE(misnamed.received().empty());
}

TEST(HttpClientTls, GoesThroughTheProxyInACONNECTTunnelThatAloneSeesTheCredentials) {
    TestPki pki;
    TlsServer server(pki, "HTTP/1.0 200 OK\r\n\r\n<until close notify/>");
    // What the proxy requires; it is compared with the Proxy-Authorization line the client puts on
    // CONNECT.
    const std::string credentials = "Basic dTpw"; // "u:p"
    LoopbackServer proxy(forwardingProxy(credentials));
    Net::PostOptions o = local(server.port(), "/RPC2");
    o.host = "localhost";
    o.useTls = true;
    o.tlsRootCertFile = pki.rootFile;
    o.proxyHost = "127.0.0.1";
    o.proxyPort = proxy.port();
    o.proxyUser = "u";
    o.proxyPassword = "p";
    o.proxyBasicAuth = true;

    // The answer has no length, so the body is read until the server's close, which ends with
    // close_notify by default.
    EXPECT_EQ(Net::post(o, "<q/>"), "<until close notify/>");
    const std::string authority = "localhost:" + std::to_string(server.port());
    // The proxy records only the CONNECT head. Everything after it goes through the tunnel
    // encrypted, so the credentials appear here and nowhere else.
    EXPECT_EQ(proxy.received(),
              std::vector<std::string>{"CONNECT " + authority + " HTTP/1.0\r\nHost: " + authority +
                                       "\r\nUser-Agent: " + kDefaultAgent +
                                       "\r\nProxy-Authorization: " + credentials + "\r\n\r\n"});
    // "-" because no client certificate was sent. The request inside the tunnel carries no
    // Proxy-Authorization line.
    EXPECT_EQ(server.received(),
              std::vector<std::string>{"-\n" + head("POST /RPC2 HTTP/1.0", authority, 4) + "<q/>"});

    // A proxy that refuses the tunnel ends the post with its own status line.
    o.proxyBasicAuth = false;
    // The proxy's 407 to the CONNECT comes back as an HttpStatusError whose message is the proxy's
    // status line.
    EXPECT_EQ(failureOf<Net::HttpStatusError>(o), "HTTP/1.0 407 Proxy Authentication Required");
}

TEST(HttpClientTls, AnUntilCloseBodyCutWithoutCloseNotifyIsNoAnswer) {
    // Over TLS only close_notify shows that a body read until the close came whole.
    TestPki pki;
    // The server writes the answer and closes without close_notify, so the client cannot tell the
    // body came whole.
    TlsServer server(pki, "HTTP/1.0 200 OK\r\n\r\n<maybe cut", {.closeNotify = false});
    Net::PostOptions o = local(server.port());
    o.host = "localhost";
    o.useTls = true;
    o.tlsRootCertFile = pki.rootFile;
    // Only the error's type is checked; its message is not.
    failureOf<Net::ConnectionClosedError>(o);
}

} // namespace
