#pragma once
// One client connection on Beast/Asio: plain TCP, or TLS on top of it once startTls has run. Each
// step (lookup and connect, handshake, write, read) runs a private io_context to completion under
// a deadline: the step's own limit, never beyond the whole call's deadline, so no server can hold
// the caller longer than the time-outs. The connection counts the bytes it receives against the
// answer's budget.

#include "net/HttpCancellation.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Net {

// How a read ended: data, an orderly close, a TLS stream closed without close_notify, or a
// reset (also what a server that closes at once without reading the request looks like).
enum class ReadEnd { Data, Closed, Truncated, Reset };

struct ReadResult {
    ReadEnd end;
    boost::beast::error_code error; // with Reset
};

// The socket table's form of an error code: refused (10061), time-out (10060), anything else
// with its code and text.
[[noreturn]] void throwSocketError(const boost::beast::error_code& ec);
// HttpClientError "Response too large: more than N bytes".
[[noreturn]] void throwResponseTooLarge(std::size_t limit);

class HttpConnection final {
public:
    using Clock = std::chrono::steady_clock;

    // budget: the bytes the whole answer may take; callTimeout: the whole call (zero or less: no
    // limit), counted from now.
    HttpConnection(std::size_t budget, std::chrono::milliseconds callTimeout,
                   std::shared_ptr<HttpCancellation> cancellation);

    // Looks the host up and connects; the lookup and the connection attempt share the timeout.
    void connect(const std::string& host, int port, std::chrono::milliseconds timeout);
    // The TLS handshake, checking the server's certificate against host.
    void startTls(boost::asio::ssl::context& ctx, const std::string& host, std::chrono::milliseconds timeout);
    // Writes everything; a peer that has already gone is left for the read to report, since
    // it may have answered before closing.
    void write(std::string_view data, std::chrono::milliseconds timeout);
    // Appends what arrives within the time-out to buffer. The caller decides what a close or
    // a reset means at that point of the answer.
    ReadResult readSome(boost::beast::flat_buffer& buffer, std::chrono::milliseconds timeout);

private:
    struct Outcome {
        boost::beast::error_code ec;
        std::size_t transferred = 0;
    };
    struct Done;

    boost::beast::tcp_stream& lowest();
    // One step, given at most timeout and never beyond the call's deadline.
    template <class Start> Outcome await(std::chrono::milliseconds timeout, Start&& start);
    template <class Start> Outcome awaitUntil(Clock::time_point deadline, Start&& start);
    void throwIfCancelled() const;

    boost::asio::io_context ioc_;
    std::optional<boost::beast::tcp_stream> plain_;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
    std::size_t limit_;  // bytes the answer may take in all
    std::size_t budget_; // bytes it may still take
    Clock::time_point callDeadline_;
    std::shared_ptr<HttpCancellation> cancellation_;
};

} // namespace Net
