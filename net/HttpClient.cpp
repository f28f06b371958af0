// One POST per connection: the request head is written by hand (net/HttpRequestText.h), the
// answer's head is read tolerantly (net/ResponseHeadReader.h), whose parser then reads the body, and
// every wait runs under the connection's deadlines (net/HttpConnection.h).
#include "net/HttpClient.h"

#include "net/ResponseHeadReader.h"
#include "net/HttpConnection.h"
#include "net/HttpRequestText.h"
#include "net/TlsClientContext.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace Net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

struct Answer {
    int status = 0;
    std::string statusLine;
    std::string body;
};

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}
bool isInterim(int status) {
    return status >= 100 && status <= 199 && status != 101;
}

// Reads one answer from the connection, buffer holding what has arrived beyond the previous
// one. With headerOnly a 2xx answer ends after its header lines (the answer to CONNECT,
// whose body is the tunnel). Errors and cut answers end as the exceptions of the table.
Answer readAnswer(HttpConnection& connection, beast::flat_buffer& buffer, const PostOptions& o,
                  bool headerOnly) {
    ResponseHeadReader headReader(std::min(kMaxHeaderBytes, o.maxResponseBytes), o.maxResponseBytes);
    ResponseHeadReader::BodyParser& parser = headReader.parser();
    Answer answer;
    for (;;) {
        if (buffer.size() > 0) {
            const auto data = buffer.data();
            beast::error_code ec;
            std::size_t used = 0;
            if (!parser.is_header_done()) {
                const std::string_view received(static_cast<const char*>(data.data()), data.size());
                if (std::optional<ResponseHead> head = headReader.read(received)) {
                    // Judged and taken by the parser in one: the body follows in the same parser.
                    answer.statusLine = std::move(head->statusLine);
                    answer.status = head->status;
                    used = head->length;
                } else {
                    ec = http::error::need_more;
                }
            } else {
                used = parser.put(data, ec);
            }
            buffer.consume(used);
            if (ec == http::error::body_limit)
                throwResponseTooLarge(o.maxResponseBytes);
            if (ec && ec != http::error::need_more)
                throw HttpClientError("Invalid HTTP response: " + ec.message());
            if (!ec) {
                if (parser.is_done() || (headerOnly && isSuccess(answer.status)))
                    break;
                if (used > 0)
                    continue;
            }
        }
        const bool errorBody = parser.is_header_done() && !isSuccess(answer.status);
        const ReadResult read = connection.readSome(buffer, errorBody ? o.errorBodyTimeout : o.readTimeout);
        const ReadEnd end = read.end;
        if (end == ReadEnd::Data)
            continue;
        if (!parser.is_header_done())
            throw ConnectionClosedError();
        if (end == ReadEnd::Reset)
            throwSocketError(read.error);
        beast::error_code ec;
        if (end == ReadEnd::Closed)
            parser.put_eof(ec);
        // A body cut short is no answer; an error answer keeps what came of its body.
        if ((end == ReadEnd::Truncated || ec) && isSuccess(answer.status))
            throw ConnectionClosedError();
        break;
    }
    answer.body = std::move(parser.get().body());
    return answer;
}

// Reads answers until a final one; skips interim answers, raises for any status but 2xx.
std::string readFinalAnswer(HttpConnection& connection, beast::flat_buffer& buffer, const PostOptions& o,
                            bool headerOnly) {
    for (;;) {
        Answer answer = readAnswer(connection, buffer, o, headerOnly);
        if (isInterim(answer.status))
            continue;
        if (!isSuccess(answer.status))
            throw HttpStatusError(answer.statusLine, answer.status, std::move(answer.body));
        return std::move(answer.body);
    }
}

} // namespace

std::string post(const PostOptions& options, const std::string& body, const std::string& userAgent) {
    checkPostOptions(options, userAgent);
    const bool viaProxy = !options.proxyHost.empty();
    std::optional<asio::ssl::context> tlsContext;
    if (options.useTls)
        tlsContext.emplace(makeTlsClientContext(options));

    HttpConnection connection(options.maxResponseBytes, options.callTimeout, options.cancellation);
    connection.connect(viaProxy ? options.proxyHost : options.host,
                       viaProxy ? options.proxyPort : options.port, options.connectTimeout);
    beast::flat_buffer buffer;
    if (options.useTls) {
        if (viaProxy) {
            connection.write(connectRequestText(options, userAgent), options.readTimeout);
            readFinalAnswer(connection, buffer, options, true);
            // A TLS server speaks only after our hello: anything here is no part of the tunnel.
            if (buffer.size() > 0)
                throw HttpClientError("Invalid HTTP response: data after the proxy's CONNECT answer");
        }
        connection.startTls(*tlsContext, options.host, options.readTimeout);
    }
    connection.write(postRequestText(options, body, userAgent, viaProxy && !options.useTls),
                     options.readTimeout);
    return readFinalAnswer(connection, buffer, options, false);
}

} // namespace Net
