#include "net/ResponseHeadReader.h"

#include "net/HttpClientErrors.h"
#include "text/AsciiCase.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace Net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::string firstLine(std::string_view head) {
    while (!head.empty() && (head.front() == '\r' || head.front() == '\n'))
        head.remove_prefix(1);
    return std::string(head.substr(0, head.find_first_of("\r\n")));
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Where the head in data ends: just after its first empty line (CR LF or LF alone), or npos
// while that has not arrived. The search starts at lineStart, the start of a line, and leaves it
// at the start of the last line not yet complete, so a head that arrives a byte at a time is not
// searched over and over.
std::size_t headEnd(std::string_view data, std::size_t& lineStart) {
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
std::string normalStatusLine(std::string_view line) {
    std::string out(line);
    static constexpr std::string_view kPrefix = "HTTP/";
    if (out.size() < kPrefix.size())
        return out;
    if (!Text::equalsIgnoringAsciiCase(std::string_view(out).substr(0, kPrefix.size()), kPrefix))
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
std::string normalHeaderLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (line.empty() || isBlank(line.front()) || colon == std::string_view::npos)
        return std::string(line);
    std::size_t nameEnd = colon;
    while (nameEnd > 0 && isBlank(line[nameEnd - 1]))
        --nameEnd;
    if (nameEnd == colon || nameEnd == 0 ||
        std::any_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(nameEnd), isBlank))
        return std::string(line);
    return std::string(line.substr(0, nameEnd)) + std::string(line.substr(colon));
}

[[noreturn]] void throwHeaderTooLarge(std::size_t limit) {
    throw HttpClientError("Response header too large: more than " + std::to_string(limit) + " bytes");
}

} // namespace

// Every line ended by CR LF, the status line and the header lines as above. Anything else stays
// for the parser to judge.
std::string normalResponseHead(std::string_view head) {
    std::string out;
    out.reserve(head.size() + 64);
    bool first = true;
    while (!head.empty()) {
        const std::size_t lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out += line.empty() ? std::string() : first ? normalStatusLine(line) : normalHeaderLine(line);
        out += "\r\n";
        first = false;
    }
    return out;
}

ResponseHeadReader::ResponseHeadReader(std::size_t headLimit, std::size_t bodyLimit)
    : headLimit_(headLimit), bodyLimit_(bodyLimit) {
    // The limit holds for the head as received; in normal form it may have grown by a CR a line.
    parser_.header_limit(static_cast<std::uint32_t>(2 * headLimit_ + 2));
    parser_.body_limit(bodyLimit_);
}

std::optional<ResponseHead> ResponseHeadReader::read(std::string_view received) {
    const std::size_t end = headEnd(received, scanned_);
    if (std::min(end, received.size()) > headLimit_)
        throwHeaderTooLarge(headLimit_);
    if (end == std::string_view::npos)
        return std::nullopt;

    ResponseHead head;
    head.normalText = normalResponseHead(received.substr(0, end));
    beast::error_code ec;
    parser_.put(boost::asio::buffer(head.normalText), ec);
    if (!ec && !parser_.is_header_done())
        ec = http::error::partial_message;
    if (ec == http::error::body_limit)
        throw HttpClientError("Response too large: more than " + std::to_string(bodyLimit_) + " bytes");
    if (ec == http::error::header_limit)
        throwHeaderTooLarge(headLimit_);
    if (ec)
        throw HttpClientError("Invalid HTTP response: " + ec.message());

    head.status = static_cast<int>(parser_.get().result_int());
    head.statusLine = firstLine(received);
    for (const auto& field : parser_.get())
        head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    head.length = end;
    return head;
}

} // namespace Net
