/*
 * Runs each step of one client connection on a private io_context until it is done, under the
 * step's time-out capped by the whole call's deadline. connect fills the plain stream, startTls
 * moves it into a TLS stream, and write and readSome then use whichever stream exists. Every read
 * is counted against the answer's byte budget, and a shared HttpCancellation can stop any wait.
 */
#include "net/HttpConnection.h"

#include "net/HostLookup.h"
#include "net/HttpClientErrors.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <utility>

namespace Net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = HttpConnection::Clock;

constexpr std::size_t kPiece = 64 * 1024;

[[noreturn]] void throwHostNotFound() {
    throw SocketError(11001, "Host not found.");
}

// now + timeout, or limit when that comes first; no timeout (zero or less) is limit alone.
Clock::time_point deadlineAfter(Clock::time_point now, milliseconds timeout, Clock::time_point limit) {
    // Example: a 20 s time-out against a limit 120 s away gives now + 20 s; a time-out of 0 gives
    // the limit itself, which may be time_point::max().
    if (timeout.count() <= 0)
        return limit;
    return std::min(limit, now + timeout);
}

} // namespace

// Refused and both kinds of time-out, the stream's own expiry and the system's, get the table's
// fixed codes and texts.
void throwSocketError(const beast::error_code& ec) {
    if (ec == asio::error::connection_refused)
        throw SocketError(10061, "Connection refused.");
    if (ec == beast::error::timeout || ec == asio::error::timed_out)
        throw SocketError(10060, "Connection timed out.");
    throw SocketError(ec.value(), ec.message());
}

void throwResponseTooLarge(std::size_t limit) {
    throw HttpClientError("Response too large: more than " + std::to_string(limit) + " bytes");
}

// Completion handler for every step: connect gives an endpoint, I/O a byte count, the handshake
// nothing.
struct HttpConnection::Done {
    Outcome* out;
    // The form with an optional count serves the handshake, which reports only an error, as well
    // as reads and writes.
    void operator()(beast::error_code ec, std::size_t n = 0) const { *out = {ec, n}; }
    void operator()(beast::error_code ec, const tcp::endpoint&) const { *out = {ec, 0}; }
};

beast::tcp_stream& HttpConnection::lowest() {
    return tls_ ? beast::get_lowest_layer(*tls_) : *plain_;
}

template <class Start> HttpConnection::Outcome HttpConnection::await(milliseconds timeout, Start&& start) {
    return awaitUntil(deadlineAfter(Clock::now(), timeout, callDeadline_), std::forward<Start>(start));
}

template <class Start>
HttpConnection::Outcome HttpConnection::awaitUntil(Clock::time_point deadline, Start&& start) {
    if (deadline == Clock::time_point::max())
        lowest().expires_never();
    else
        lowest().expires_at(deadline);
    // This is the value that is kept if the run stops before the handler has run.
    Outcome out{asio::error::operation_aborted, 0};
    start(Done{&out});
    // Once an earlier run has returned, the context stays stopped, and without restart run would
    // return at once.
    ioc_.restart();
    // When beginWait answers false, the post counts as cancelled already; otherwise a cancellation
    // stops the context from outside while run waits.
    if (cancellation_ && !cancellation_->beginWait([this] { ioc_.stop(); }))
        throw HttpCancelledError();
    ioc_.run();
    // A cancellation that stopped the run wins over whatever outcome was recorded.
    if (cancellation_) {
        cancellation_->endWait();
        throwIfCancelled();
    }
    return out;
}

HttpConnection::HttpConnection(std::size_t budget, milliseconds callTimeout,
                               std::shared_ptr<HttpCancellation> cancellation)
    : plain_(std::in_place, ioc_), limit_(budget), budget_(budget),
      callDeadline_(deadlineAfter(Clock::now(), callTimeout, Clock::time_point::max())),
      cancellation_(std::move(cancellation)) {}

void HttpConnection::connect(const std::string& host, int port, milliseconds timeout) {
    // An unset host must not quietly mean this machine.
    if (host.empty())
        throwHostNotFound();
    const Clock::time_point deadline = deadlineAfter(Clock::now(), timeout, callDeadline_);
    throwIfCancelled();
    // The lookup does not run on the context, so cancellation is checked only before and after it.
    HostLookup::Result found = HostLookup::resolve(host, port, deadline);
    throwIfCancelled();
    if (found.result == HostLookup::Outcome::SystemFailure)
        throwSocketError(beast::error_code(found.systemError, asio::error::get_system_category()));
    if (found.result != HostLookup::Outcome::Found)
        throwHostNotFound();
    // A lookup that used up the whole time-out ends as a connect time-out before any attempt is
    // made.
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline)
        throwSocketError(beast::error::timeout);
    // The endpoints are tried in turn until one connects or all of them fail.
    auto [result, unused] =
        awaitUntil(deadline, [&](auto&& done) { plain_->async_connect(found.endpoints, std::move(done)); });
    if (result)
        throwSocketError(result);
}

void HttpConnection::startTls(ssl::context& ctx, const std::string& host, milliseconds timeout) {
    // The TCP stream moves into the TLS stream; once plain_ is empty, every later step uses tls_.
    tls_.emplace(std::move(*plain_), ctx);
    plain_.reset();
    SSL* ssl = tls_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    beast::error_code ec;
    // An address literal is checked against the certificate's IP entries and sends no server name;
    // a host name is sent as SNI and matched without partial wildcards.
    asio::ip::make_address(host, ec);
    if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    auto [result, unused] = await(
        timeout, [&](auto&& done) { tls_->async_handshake(ssl::stream_base::client, std::move(done)); });
    // Handshake failures are sorted in this order: a time-out, a peer that closed, a socket error,
    // then a certificate failure or any other TLS failure.
    if (!result)
        return;
    if (result == beast::error::timeout)
        throw ReadTimeoutError();
    if (result == asio::error::eof || result == ssl::error::stream_truncated ||
        result == asio::error::connection_reset || result == asio::error::broken_pipe)
        throw ConnectionClosedError();
    if (result.category() == asio::error::get_system_category())
        throwSocketError(result);
    // A failed certificate check leaves its reason in the verify result.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        throw HttpClientError(std::string("TLS handshake failed: certificate verify failed (") +
                              X509_verify_cert_error_string(verify) + ")");
    throw HttpClientError("TLS handshake failed: " + result.message());
}

void HttpConnection::write(std::string_view data, milliseconds timeout) {
    while (!data.empty()) {
        auto piece = asio::buffer(data.data(), std::min(data.size(), kPiece));
        auto [ec, n] = await(timeout, [&](auto&& done) {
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
            throwSocketError(ec);
        if (ec)
            throw HttpClientError("TLS error: " + ec.message());
        // write_some may take fewer bytes than it was offered; the rest goes out in the next
        // round.
        data.remove_prefix(n);
    }
}

ReadResult HttpConnection::readSome(beast::flat_buffer& buffer, milliseconds timeout) {
    // An exhausted budget ends the answer before any further read.
    if (budget_ == 0)
        throwResponseTooLarge(limit_);
    // A read never asks for more than the budget left: with 10 bytes left it reads at most 10,
    // with 1 MiB left at most 64 KiB.
    auto space = buffer.prepare(std::min(kPiece, budget_));
    auto [ec, n] = await(timeout, [&](auto&& done) {
        if (tls_)
            tls_->async_read_some(space, std::move(done));
        else
            plain_->async_read_some(space, std::move(done));
    });
    // Bytes that arrived together with an error still count against the budget and stay in the
    // buffer.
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
        throwSocketError(ec);
    throw HttpClientError("TLS error: " + ec.message());
}

void HttpConnection::throwIfCancelled() const {
    if (cancellation_ && cancellation_->isCancelled())
        throw HttpCancelledError();
}

} // namespace Net
