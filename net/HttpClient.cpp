// One POST per connection: the request head is written by hand (net/HttpRequestText.h), the
// answer's head is read tolerantly (net/AnswerHeadReader.h), Beast's parser reads the body, and
// every wait runs under the connection's deadlines (net/HttpConnection.h).
#include "net/HttpClient.h"

#include "net/AnswerHeadReader.h"
#include "net/HttpConnection.h"
#include "net/HttpRequestText.h"
#include "net/TlsClientContext.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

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

// Reads one answer from the connection, buffer holding what has arrived beyond the previous
// one. With headerOnly a 2xx answer ends after its header lines (the answer to CONNECT,
// whose body is the tunnel). Errors and cut answers end as the exceptions of the table.
Answer ReadAnswer(HttpConnection& connection, beast::flat_buffer& buffer, const HttpPostOptions& o,
                  bool headerOnly) {
    AnswerHeadReader headReader(std::min(kMaxHeaderBytes, o.MaxResponseBytes), o.MaxResponseBytes);
    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(2 * headReader.headLimit() + 2));
    parser.body_limit(o.MaxResponseBytes);
    Answer answer;
    for (;;) {
        if (buffer.size() > 0) {
            const auto data = buffer.data();
            beast::error_code ec;
            std::size_t used = 0;
            if (!parser.is_header_done()) {
                const std::string_view received(static_cast<const char*>(data.data()), data.size());
                if (std::optional<AnswerHead> head = headReader.Read(received)) {
                    // The head reader has judged the head; the body parser takes it in normal form.
                    parser.put(asio::buffer(head->NormalText), ec);
                    if (!ec && !parser.is_header_done())
                        ec = http::error::partial_message;
                    answer.StatusLine = std::move(head->StatusLine);
                    answer.Status = head->Status;
                    used = head->Length;
                } else {
                    ec = http::error::need_more;
                }
            } else {
                used = parser.put(data, ec);
            }
            buffer.consume(used);
            if (ec == http::error::body_limit)
                ThrowResponseTooLarge(o.MaxResponseBytes);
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
        const ReadResult read = connection.readSome(buffer, errorBody ? o.ErrorBodyTimeout : o.ReadTimeout);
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
std::string ReadFinalAnswer(HttpConnection& connection, beast::flat_buffer& buffer, const HttpPostOptions& o,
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

std::string HttpPost(const HttpPostOptions& options, const std::string& body, const std::string& userAgent) {
    CheckPostOptions(options, userAgent);
    const bool viaProxy = !options.ProxyHost.empty();
    std::optional<asio::ssl::context> tlsContext;
    if (options.UseTls)
        tlsContext.emplace(MakeTlsClientContext(options));

    HttpConnection connection(options.MaxResponseBytes, options.CallTimeout, options.Cancellation);
    connection.connect(viaProxy ? options.ProxyHost : options.Host,
                       viaProxy ? options.ProxyPort : options.Port, options.ConnectTimeout);
    beast::flat_buffer buffer;
    if (options.UseTls) {
        if (viaProxy) {
            connection.write(ConnectRequestText(options, userAgent), options.ReadTimeout);
            ReadFinalAnswer(connection, buffer, options, true);
            // A TLS server speaks only after our hello: anything here is no part of the tunnel.
            if (buffer.size() > 0)
                throw HttpClientError("Invalid HTTP response: data after the proxy's CONNECT answer");
        }
        connection.startTls(*tlsContext, options.Host, options.ReadTimeout);
    }
    connection.write(PostRequestText(options, body, userAgent, viaProxy && !options.UseTls),
                     options.ReadTimeout);
    return ReadFinalAnswer(connection, buffer, options, false);
}
