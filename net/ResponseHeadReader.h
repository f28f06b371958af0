#pragma once
// Reads the head of an HTTP answer (status line and header lines) as tolerant HTTP/1.x clients
// read it: lines may end in LF alone, the version may be in lower case ("http/1.1"), the status
// line may lack its reason phrase ("HTTP/1.1 200"), and blanks between a header's name and its
// colon are dropped. Pure: the bytes received so far in, a head, "not yet" or an error out.
// The head in normal form goes into the reader's own Beast parser, once; the client then reads
// the body with that same parser.

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Net {

struct ResponseHead {
    int status = 0;
    std::string statusLine; // the first line as received, without its line end
    std::vector<std::pair<std::string, std::string>> fields; // name and value, in their order
    // The head in the form a strict HTTP/1.1 parser reads: every line ended by CR LF, the status
    // line and header lines normalised as above.
    std::string normalText;
    std::size_t length = 0; // bytes of the head as received, its empty line included
};

class ResponseHeadReader final {
public:
    using BodyParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

    // headLimit: bytes the head may take as received; bodyLimit: the largest Content-Length
    // that may be announced.
    ResponseHeadReader(std::size_t headLimit, std::size_t bodyLimit);

    // received holds every byte of the answer so far, each call the bytes of the previous call
    // and what came after them. Empty while the head's empty line has not arrived. Raises
    // HttpClientError: "Response header too large: more than N bytes" (the head passes
    // headLimit), "Response too large: more than N bytes" (a Content-Length beyond bodyLimit),
    // "Invalid HTTP response: <why>" (anything else a strict reader refuses).
    std::optional<ResponseHead> read(std::string_view received);

    std::size_t headLimit() const { return headLimit_; }
    // The parser that has taken the head once Read returned one: what follows the head (the
    // body) goes into it. Read is not called again after that.
    BodyParser& parser() { return parser_; }

private:
    std::size_t headLimit_;
    std::size_t bodyLimit_;
    std::size_t scanned_ = 0; // where the search for the empty line goes on
    BodyParser parser_;
};

// The head in normal form (see ResponseHead::normalText); head ends with its empty line.
std::string normalResponseHead(std::string_view head);

} // namespace Net
