// One POST per connection on Beast/Asio. The request head is written by hand, because the
// header lines must go out in a fixed order; Beast's parser reads the answer. Every wait runs
// under a deadline on the socket, so no server can hold the caller longer than the time-outs.
#include "net/HttpClient.h"

#include "text/AsciiCase.h"
#include "text/Base64.h"
#include "net/HostLookup.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

// Values written into the request head must not be able to start a line of their own.
bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

void CheckOptions(const HttpPostOptions& o, const std::string& userAgent) {
    auto checkPort = [](int port, const char* what) {
        if (port < 1 || port > 65535)
            throw HttpClientError(std::string("Invalid ") + what + " " + std::to_string(port));
    };
    if (HasControlCharacter(o.Host))
        throw HttpClientError("Invalid character in the server host name");
    if (HasControlCharacter(o.Path))
        throw HttpClientError("Invalid character in the request path");
    if (HasControlCharacter(userAgent))
        throw HttpClientError("Invalid character in the user agent");
    checkPort(o.Port, "server port");
    if (!o.ProxyHost.empty()) {
        if (HasControlCharacter(o.ProxyHost))
            throw HttpClientError("Invalid character in the proxy host name");
        checkPort(o.ProxyPort, "proxy port");
    }
}

// "host" or "host:port": the port is left out only for plain HTTP on port 80.
std::string Authority(const HttpPostOptions& o) {
    if (!o.UseTls && o.Port == 80)
        return o.Host;
    return o.Host + ":" + std::to_string(o.Port);
}

std::string ProxyAuthorizationLine(const HttpPostOptions& o) {
    return "Proxy-Authorization: Basic " + EncodeBase64NoBreaks(o.ProxyUser + ":" + o.ProxyPassword) + "\r\n";
}

std::string RequestText(const HttpPostOptions& o, const std::string& body, const std::string& userAgent,
                        bool throughPlainProxy) {
    const std::string path = o.Path.empty() ? "/" : o.Path;
    const std::string target = throughPlainProxy ? "http://" + Authority(o) + path : path;
    // clang-format off
    std::string text = "POST " + target + " HTTP/1.0\r\n"
                       "Connection: Keep-Alive\r\n"
                       "Content-Type: text/xml\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n"
                       "Host: " + Authority(o) + "\r\n"
                       "Accept: */*\r\n"
                       "User-Agent: " + userAgent + "\r\n";
    // clang-format on
    if (throughPlainProxy && o.ProxyBasicAuth)
        text += ProxyAuthorizationLine(o);
    text += "\r\n";
    text += body;
    return text;
}

std::string ConnectText(const HttpPostOptions& o, const std::string& userAgent) {
    const std::string authority = o.Host + ":" + std::to_string(o.Port);
    // clang-format off
    std::string text = "CONNECT " + authority + " HTTP/1.0\r\n"
                       "Host: " + authority + "\r\n"
                       "User-Agent: " + userAgent + "\r\n";
    // clang-format on
    if (o.ProxyBasicAuth)
        text += ProxyAuthorizationLine(o);
    return text + "\r\n";
}

[[noreturn]] void ThrowSocketError(const beast::error_code& ec) {
    if (ec == asio::error::connection_refused)
        throw SocketError(10061, "Connection refused.");
    if (ec == beast::error::timeout || ec == asio::error::timed_out)
        throw SocketError(10060, "Connection timed out.");
    throw SocketError(ec.value(), ec.message());
}

[[noreturn]] void ThrowHostNotFound() {
    throw SocketError(11001, "Host not found.");
}

[[noreturn]] void ThrowTooLarge(std::size_t limit) {
    throw HttpClientError("Response too large: more than " + std::to_string(limit) + " bytes");
}

// OpenSSL says little more than "system lib" for a file it cannot open; say why instead.
std::string Unreadable(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::strerror(errno);
    std::fclose(file);
    return {};
}

ssl::context MakeTlsContext(const HttpPostOptions& o) {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    // An encrypted key must fail to load rather than prompt on a terminal nobody watches.
    ctx.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
    ctx.set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    if (!o.TlsRootCertFile.empty()) {
        if (auto why = Unreadable(o.TlsRootCertFile); !why.empty())
            throw HttpClientError("Could not read the trusted root certificates from " + o.TlsRootCertFile +
                                  ": " + why);
        ctx.load_verify_file(o.TlsRootCertFile, ec);
        if (ec)
            throw HttpClientError("Could not load the trusted root certificates from " + o.TlsRootCertFile +
                                  ": " + ec.message());
    } else {
        ctx.set_default_verify_paths(ec);
        if (ec)
            throw HttpClientError("Could not load the system's trusted root certificates: " + ec.message());
    }
    if (!o.TlsCertFile.empty()) {
        if (auto why = Unreadable(o.TlsCertFile); !why.empty())
            throw HttpClientError("Could not read the client certificate from " + o.TlsCertFile + ": " + why);
        ctx.use_certificate_chain_file(o.TlsCertFile, ec);
        if (ec)
            throw HttpClientError("Could not load the client certificate from " + o.TlsCertFile + ": " +
                                  ec.message());
    }
    if (!o.TlsKeyFile.empty()) {
        if (auto why = Unreadable(o.TlsKeyFile); !why.empty())
            throw HttpClientError("Could not read the client private key: " + why);
        ctx.use_private_key_file(o.TlsKeyFile, ssl::context::pem, ec);
        if (ec)
            throw HttpClientError("Could not load the client private key: " + ec.message());
        if (!o.TlsCertFile.empty() && SSL_CTX_check_private_key(ctx.native_handle()) != 1)
            throw HttpClientError("The client private key does not match the client certificate");
    }
    return ctx;
}

// How a read ended: data, an orderly close, a TLS stream closed without close_notify, or a
// reset (also what a server that closes at once without reading the request looks like).
enum class ReadEnd { Data, Closed, Truncated, Reset };

struct ReadResult {
    ReadEnd End;
    beast::error_code Error; // with Reset
};

// One connection: plain TCP, or TLS on top of it once StartTls has run. Each asynchronous
// step runs the private io_context to completion under the step's deadline.
class Connection final {
public:
    Connection(std::size_t budget, milliseconds callTimeout, std::shared_ptr<HttpCancellation> cancellation)
        : plain_(std::in_place, ioc_), limit_(budget), budget_(budget),
          callDeadline_(Deadline(Clock::now(), callTimeout, Clock::time_point::max())),
          cancellation_(std::move(cancellation)) {}

    // The lookup and the connection attempt share the connect time-out.
    void Connect(const std::string& host, int port, milliseconds timeout) {
        // An unset host must not quietly mean this machine.
        if (host.empty())
            ThrowHostNotFound();
        const Clock::time_point deadline = Deadline(Clock::now(), timeout, callDeadline_);
        ThrowIfCancelled();
        HostLookup::Result found = HostLookup::Resolve(host, port, deadline);
        ThrowIfCancelled();
        if (found.Result == HostLookup::Outcome::SystemFailure)
            ThrowSocketError(beast::error_code(found.SystemError, asio::error::get_system_category()));
        if (found.Result != HostLookup::Outcome::Found)
            ThrowHostNotFound();
        if (deadline != Clock::time_point::max() && Clock::now() >= deadline)
            ThrowSocketError(beast::error::timeout);
        auto [result, unused] = AwaitUntil(
            deadline, [&](auto&& done) { plain_->async_connect(found.Endpoints, std::move(done)); });
        if (result)
            ThrowSocketError(result);
    }

    void StartTls(ssl::context& ctx, const std::string& host, milliseconds timeout) {
        tls_.emplace(std::move(*plain_), ctx);
        plain_.reset();
        SSL* ssl = tls_->native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        beast::error_code ec;
        asio::ip::make_address(host, ec);
        if (!ec) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
        auto [result, unused] = Await(
            timeout, [&](auto&& done) { tls_->async_handshake(ssl::stream_base::client, std::move(done)); });
        if (!result)
            return;
        if (result == beast::error::timeout)
            throw ReadTimeoutError();
        if (result == asio::error::eof || result == ssl::error::stream_truncated ||
            result == asio::error::connection_reset || result == asio::error::broken_pipe)
            throw ConnectionClosedError();
        if (result.category() == asio::error::get_system_category())
            ThrowSocketError(result);
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            throw HttpClientError(std::string("TLS handshake failed: certificate verify failed (") +
                                  X509_verify_cert_error_string(verify) + ")");
        throw HttpClientError("TLS handshake failed: " + result.message());
    }

    // Writes everything; a peer that has already gone is left for the read to report, since
    // it may have answered before closing.
    void Write(std::string_view data, milliseconds timeout) {
        while (!data.empty()) {
            auto piece = asio::buffer(data.data(), std::min(data.size(), kReadPiece));
            auto [ec, n] = Await(timeout, [&](auto&& done) {
                if (tls_)
                    tls_->async_write_some(piece, std::move(done));
                else
                    plain_->async_write_some(piece, std::move(done));
            });
            if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset)
                return;
            if (ec == beast::error::timeout)
                throw ReadTimeoutError();
            if (ec && ec.category() == asio::error::get_system_category())
                ThrowSocketError(ec);
            if (ec)
                throw HttpClientError("TLS error: " + ec.message());
            data.remove_prefix(n);
        }
    }

    // Appends what arrives within the time-out to buffer. The caller decides what a close or
    // a reset means at that point of the answer.
    ReadResult ReadSome(beast::flat_buffer& buffer, milliseconds timeout) {
        if (budget_ == 0)
            ThrowTooLarge(limit_);
        auto space = buffer.prepare(std::min(kReadPiece, budget_));
        auto [ec, n] = Await(timeout, [&](auto&& done) {
            if (tls_)
                tls_->async_read_some(space, std::move(done));
            else
                plain_->async_read_some(space, std::move(done));
        });
        buffer.commit(n);
        budget_ -= n;
        if (n > 0 && !ec)
            return {ReadEnd::Data, {}};
        if (ec == beast::error::timeout)
            throw ReadTimeoutError();
        if (!ec || ec == asio::error::eof)
            return {ReadEnd::Closed, {}};
        if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
            return {ReadEnd::Reset, ec};
        if (ec == ssl::error::stream_truncated)
            return {ReadEnd::Truncated, {}};
        if (ec.category() == asio::error::get_system_category())
            ThrowSocketError(ec);
        throw HttpClientError("TLS error: " + ec.message());
    }

private:
    struct Outcome {
        beast::error_code ec;
        std::size_t transferred = 0;
    };

    // Completion handler for every step: connect gives an endpoint, I/O a byte count,
    // the handshake nothing.
    struct Done {
        Outcome* out;
        void operator()(beast::error_code ec, std::size_t n = 0) const { *out = {ec, n}; }
        void operator()(beast::error_code ec, const tcp::endpoint&) const { *out = {ec, 0}; }
    };

    beast::tcp_stream& Lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

    // now + timeout, or limit when that comes first; no timeout (zero or less) is limit alone.
    static Clock::time_point Deadline(Clock::time_point now, milliseconds timeout, Clock::time_point limit) {
        if (timeout.count() <= 0)
            return limit;
        return std::min(limit, now + timeout);
    }

    // One step, given at most timeout and never beyond the call's deadline.
    template <class Start> Outcome Await(milliseconds timeout, Start&& start) {
        return AwaitUntil(Deadline(Clock::now(), timeout, callDeadline_), std::forward<Start>(start));
    }

    template <class Start> Outcome AwaitUntil(Clock::time_point deadline, Start&& start) {
        if (deadline == Clock::time_point::max())
            Lowest().expires_never();
        else
            Lowest().expires_at(deadline);
        Outcome out{asio::error::operation_aborted, 0};
        start(Done{&out});
        ioc_.restart();
        if (cancellation_ && !cancellation_->BeginWait([this] { ioc_.stop(); }))
            throw HttpCancelledError();
        ioc_.run();
        if (cancellation_) {
            cancellation_->EndWait();
            ThrowIfCancelled();
        }
        return out;
    }

    void ThrowIfCancelled() const {
        if (cancellation_ && cancellation_->IsCancelled())
            throw HttpCancelledError();
    }

    asio::io_context ioc_;
    std::optional<beast::tcp_stream> plain_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
    std::size_t limit_;  // bytes the answer may take in all
    std::size_t budget_; // bytes it may still take
    Clock::time_point callDeadline_;
    std::shared_ptr<HttpCancellation> cancellation_;
};

struct Answer {
    int Status = 0;
    std::string StatusLine;
    std::string Body;
};

bool IsSuccess(int status) {
    return status >= 200 && status <= 299;
}
bool IsInterim(int status) {
    return status >= 100 && status <= 199 && status != 101;
}

std::string FirstLine(std::string_view head) {
    while (!head.empty() && (head.front() == '\r' || head.front() == '\n'))
        head.remove_prefix(1);
    return std::string(head.substr(0, head.find_first_of("\r\n")));
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Where the head in data ends: just after its first empty line (CR LF or LF alone), or npos
// while that has not arrived. The search starts at lineStart, the start of a line, and leaves it
// at the start of the last line not yet complete, so a head that arrives a byte at a time is not
// searched over and over.
std::size_t HeadEnd(std::string_view data, std::size_t& lineStart) {
    for (;;) {
        const std::size_t lf = data.find('\n', lineStart);
        if (lf == std::string_view::npos)
            return lf;
        const std::size_t at = std::exchange(lineStart, lf + 1);
        if (lf == at || (lf == at + 1 && data[at] == '\r'))
            return lf + 1;
    }
}

// The status line with an upper-case "HTTP/" and, when it ends right after the status code, the
// blank that leaves an empty reason phrase.
std::string NormalStatusLine(std::string_view line) {
    std::string out(line);
    static constexpr std::string_view kPrefix = "HTTP/";
    if (out.size() < kPrefix.size())
        return out;
    if (!EqualsIgnoringAsciiCase(std::string_view(out).substr(0, kPrefix.size()), kPrefix))
        return out;
    std::copy(kPrefix.begin(), kPrefix.end(), out.begin());
    // "HTTP/d.d ddd" and nothing after it.
    const auto digit = [&](std::size_t i) { return out[i] >= '0' && out[i] <= '9'; };
    if (out.size() == 12 && digit(5) && out[6] == '.' && digit(7) && out[8] == ' ' && digit(9) && digit(10) &&
        digit(11))
        out += ' ';
    return out;
}

// A header line without blanks between its name and its colon. Continuation lines (starting
// with a blank) and lines whose name holds a blank stay as they are.
std::string NormalHeaderLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (line.empty() || IsBlank(line.front()) || colon == std::string_view::npos)
        return std::string(line);
    std::size_t nameEnd = colon;
    while (nameEnd > 0 && IsBlank(line[nameEnd - 1]))
        --nameEnd;
    if (nameEnd == colon || nameEnd == 0 ||
        std::any_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(nameEnd), IsBlank))
        return std::string(line);
    return std::string(line.substr(0, nameEnd)) + std::string(line.substr(colon));
}

// The head in the form the strict parser reads: every line ended by CR LF, the status line
// and the header lines as above. Anything else stays for the parser to judge.
std::string NormalHead(std::string_view head) {
    std::string out;
    out.reserve(head.size() + 64);
    bool first = true;
    while (!head.empty()) {
        const std::size_t lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out += line.empty() ? std::string() : first ? NormalStatusLine(line) : NormalHeaderLine(line);
        out += "\r\n";
        first = false;
    }
    return out;
}

[[noreturn]] void ThrowHeaderTooLarge(std::size_t limit) {
    throw HttpClientError("Response header too large: more than " + std::to_string(limit) + " bytes");
}

// Reads one answer from the connection, buffer holding what has arrived beyond the previous
// one. With headerOnly a 2xx answer ends after its header lines (the answer to CONNECT,
// whose body is the tunnel). Errors and cut answers end as the exceptions of the table.
Answer ReadAnswer(Connection& connection, beast::flat_buffer& buffer, const HttpPostOptions& o,
                  bool headerOnly) {
    http::response_parser<http::string_body> parser;
    const std::size_t headerLimit = std::min(kMaxHeaderBytes, o.MaxResponseBytes);
    // The limit holds for the head as received; in normal form it may have grown by a CR a line.
    parser.header_limit(static_cast<std::uint32_t>(2 * headerLimit + 2));
    parser.body_limit(o.MaxResponseBytes);
    Answer answer;
    std::size_t headScanned = 0;
    for (;;) {
        if (buffer.size() > 0) {
            const auto data = buffer.data();
            beast::error_code ec;
            std::size_t used = 0;
            if (!parser.is_header_done()) {
                const std::string_view received(static_cast<const char*>(data.data()), data.size());
                const std::size_t headEnd = HeadEnd(received, headScanned);
                if (std::min(headEnd, received.size()) > headerLimit)
                    ThrowHeaderTooLarge(headerLimit);
                if (headEnd == std::string_view::npos) {
                    ec = http::error::need_more;
                } else {
                    const std::string head = NormalHead(received.substr(0, headEnd));
                    parser.put(asio::buffer(head), ec);
                    if (!ec && !parser.is_header_done())
                        ec = http::error::partial_message;
                    if (!ec) {
                        answer.StatusLine = FirstLine(received);
                        answer.Status = static_cast<int>(parser.get().result_int());
                        used = headEnd;
                    }
                }
            } else {
                used = parser.put(data, ec);
            }
            buffer.consume(used);
            if (ec == http::error::body_limit)
                ThrowTooLarge(o.MaxResponseBytes);
            if (ec == http::error::header_limit)
                ThrowHeaderTooLarge(headerLimit);
            if (ec && ec != http::error::need_more)
                throw HttpClientError("Invalid HTTP response: " + ec.message());
            if (!ec) {
                if (parser.is_done() || (headerOnly && IsSuccess(answer.Status)))
                    break;
                if (used > 0)
                    continue;
            }
        }
        const bool errorBody = parser.is_header_done() && !IsSuccess(answer.Status);
        const ReadResult read = connection.ReadSome(buffer, errorBody ? o.ErrorBodyTimeout : o.ReadTimeout);
        const ReadEnd end = read.End;
        if (end == ReadEnd::Data)
            continue;
        if (!parser.is_header_done())
            throw ConnectionClosedError();
        if (end == ReadEnd::Reset)
            ThrowSocketError(read.Error);
        beast::error_code ec;
        if (end == ReadEnd::Closed)
            parser.put_eof(ec);
        // A body cut short is no answer; an error answer keeps what came of its body.
        if ((end == ReadEnd::Truncated || ec) && IsSuccess(answer.Status))
            throw ConnectionClosedError();
        break;
    }
    answer.Body = std::move(parser.get().body());
    return answer;
}

// Reads answers until a final one; skips interim answers, raises for any status but 2xx.
std::string ReadFinalAnswer(Connection& connection, beast::flat_buffer& buffer, const HttpPostOptions& o,
                            bool headerOnly) {
    for (;;) {
        Answer answer = ReadAnswer(connection, buffer, o, headerOnly);
        if (IsInterim(answer.Status))
            continue;
        if (!IsSuccess(answer.Status))
            throw HttpStatusError(answer.StatusLine, answer.Status, std::move(answer.Body));
        return std::move(answer.Body);
    }
}

} // namespace

SocketError::SocketError(int code, const std::string& text)
    : Exception("Socket Error # " + std::to_string(code) + "\r\n" + text), LastError(code) {}

void HttpCancellation::Cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (stop_)
        stop_();
}

bool HttpCancellation::IsCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool HttpCancellation::BeginWait(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    if (cancelled_)
        return false;
    stop_ = std::move(stop);
    return true;
}

void HttpCancellation::EndWait() {
    std::lock_guard lock(mutex_);
    stop_ = nullptr;
}

std::string HttpPost(const HttpPostOptions& options, const std::string& body, const std::string& userAgent) {
    CheckOptions(options, userAgent);
    const bool viaProxy = !options.ProxyHost.empty();
    std::optional<ssl::context> tlsContext;
    if (options.UseTls)
        tlsContext.emplace(MakeTlsContext(options));

    Connection connection(options.MaxResponseBytes, options.CallTimeout, options.Cancellation);
    connection.Connect(viaProxy ? options.ProxyHost : options.Host,
                       viaProxy ? options.ProxyPort : options.Port, options.ConnectTimeout);
    beast::flat_buffer buffer;
    if (options.UseTls) {
        if (viaProxy) {
            connection.Write(ConnectText(options, userAgent), options.ReadTimeout);
            ReadFinalAnswer(connection, buffer, options, true);
            // A TLS server speaks only after our hello: anything here is no part of the tunnel.
            if (buffer.size() > 0)
                throw HttpClientError("Invalid HTTP response: data after the proxy's CONNECT answer");
        }
        connection.StartTls(*tlsContext, options.Host, options.ReadTimeout);
    }
    connection.Write(RequestText(options, body, userAgent, viaProxy && !options.UseTls), options.ReadTimeout);
    return ReadFinalAnswer(connection, buffer, options, false);
}
