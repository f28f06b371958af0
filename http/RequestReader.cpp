#include "http/RequestReader.h"

#include "text/AsciiCase.h"

#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <optional>

namespace Http {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Hex digits of a chunk's size that count as framing; any beyond count against its extensions.
constexpr std::size_t kChunkSizeDigits = 16;

std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

bool isServedMethod(std::string_view method) {
    return Text::equalsIgnoringAsciiCase(method, "GET") || Text::equalsIgnoringAsciiCase(method, "POST") ||
           Text::equalsIgnoringAsciiCase(method, "HEAD");
}

// At the start of a chunk's line: the CRLF that ends the previous chunk's data, the size, the
// extensions, the CRLF; for the last chunk (size 0) the trailer section follows, ended by an
// empty line. Lines end with CRLF as the parser reads them; a bare LF does not end one.
struct ChunkLine {
    std::size_t start = 0;                     // after the previous chunk's CRLF
    std::size_t end = std::string_view::npos;  // after its own CRLF; npos while it is open
    bool last = false;
    // The last chunk's trailers: their bytes before the empty line, and whether it has come.
    std::size_t trailerBytes = 0;
    bool trailersEnded = false;

    // Everything the parser needs to read this line (and the trailers) is there.
    bool whole() const { return end != std::string_view::npos && (!last || trailersEnded); }
};

ChunkLine scanChunkLine(std::string_view data) {
    ChunkLine line;
    while (line.start < std::min<std::size_t>(2, data.size()) &&
           (data[line.start] == '\r' || data[line.start] == '\n'))
        ++line.start;
    const std::size_t eol = data.find("\r\n", line.start);
    if (eol == std::string_view::npos)
        return line;
    line.end = eol + 2;
    const std::string_view text = data.substr(line.start, eol - line.start);
    const std::size_t digits = text.find_first_not_of("0123456789abcdefABCDEF");
    line.last = digits != 0 && text.substr(0, digits).find_first_not_of('0') == std::string_view::npos;
    if (!line.last)
        return line;
    const std::string_view trailers = data.substr(line.end);
    if (trailers.substr(0, 2) == "\r\n") {
        line.trailersEnded = true; // none
    } else if (const std::size_t empty = trailers.find("\r\n\r\n"); empty != std::string_view::npos) {
        line.trailerBytes = empty + 2;
        line.trailersEnded = true;
    } else {
        line.trailerBytes = trailers.size();
    }
    return line;
}

// The parser only reads a chunk's line, or the last chunk's trailers, once it is whole, so until
// then its bytes wait in memory: false as soon as they pass their caps, whether complete or not.
bool chunkFramingWithinCaps(std::string_view data, const ServerLimits& limits) {
    const ChunkLine line = scanChunkLine(data);
    const std::size_t lineEnd = line.end == std::string_view::npos ? data.size() : line.end;
    if (lineEnd - line.start > kChunkSizeDigits + limits.maxChunkExtensionBytes + 2)
        return false;
    // Before the empty line has come, its CRLF may be part of what is there.
    return line.trailerBytes <= limits.maxTrailerBytes + (line.trailersEnded ? 0 : 2);
}

} // namespace

// Beast's parser with what this server needs of a request: the start line, Origin and Referer.
// The body is never looked at (its bytes count against the limits and are dropped), and neither
// are trailer fields.
class RequestReader::Parser final : public http::basic_parser<true> {
public:
    explicit Parser(const ServerLimits& limits) : limits_(limits) {
        header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
        body_limit(limits.maxBodyBytes);
    }

    // Whether the next bytes start a chunk's line (or the last chunk's trailers).
    bool atChunkLine() const { return is_header_done() && chunked() && chunkLeft_ == 0 && !is_done(); }

    Request request;

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int,
                         error_code&) override {
        request.method = std::string(view(method));
        request.target = std::string(view(target));
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
        if (is_header_done())
            return; // a trailer
        // The first of each, as a lookup of the field would give.
        if (!sawOrigin_ && Text::equalsIgnoringAsciiCase(view(name), "Origin")) {
            request.origin = std::string(view(value));
            sawOrigin_ = true;
        } else if (!sawReferer_ && Text::equalsIgnoringAsciiCase(view(name), "Referer")) {
            request.referer = std::string(view(value));
            sawReferer_ = true;
        }
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, error_code& ec) override {
        if (extensions.size() > limits_.maxChunkExtensionBytes)
            ec = http::error::bad_chunk_extension;
        chunkLeft_ = size;
    }
    std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body, error_code&) override {
        chunkLeft_ = remain - body.size();
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    const ServerLimits& limits_;
    std::uint64_t chunkLeft_ = 0;
    bool sawOrigin_ = false;
    bool sawReferer_ = false;
};

RequestReader::RequestReader(const ServerLimits& limits) : limits_(&limits) {}
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

std::size_t RequestReader::room() const {
    return status_ == Status::NeedMore ? limits_->maxRequestBytes - received_ : 0;
}

void RequestReader::reset() {
    parser_.reset();
    std::string().swap(pending_);
    received_ = 0;
    status_ = Status::NeedMore;
    request_ = {};
}

RequestReader::Status RequestReader::feed(std::string_view bytes) {
    if (status_ != Status::NeedMore || bytes.empty())
        return status_;
    bytes = bytes.substr(0, room());
    received_ += bytes.size();
    std::size_t used = 0;
    if (pending_.empty()) {
        // Most requests arrive whole: read straight from the caller's bytes, keep only the rest.
        status_ = parse(bytes, used);
        if (status_ == Status::NeedMore)
            pending_.assign(bytes.substr(used));
    } else {
        pending_.append(bytes);
        status_ = parse(pending_, used);
        pending_.erase(0, used);
    }
    if (status_ == Status::NeedMore && received_ >= limits_->maxRequestBytes)
        status_ = Status::Refused; // larger than a request may be
    if (status_ == Status::Complete)
        request_ = std::move(parser_->request);
    if (status_ != Status::NeedMore) {
        parser_.reset();
        std::string().swap(pending_);
    }
    return status_;
}

RequestReader::Status RequestReader::parse(std::string_view data, std::size_t& used) {
    if (!parser_)
        parser_ = std::make_unique<Parser>(*limits_);
    used = 0;
    while (used < data.size()) {
        const std::string_view rest = data.substr(used);
        if (parser_->atChunkLine() && !chunkFramingWithinCaps(rest, *limits_))
            return Status::Refused;
        error_code ec;
        const std::size_t n = parser_->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
        used += n;
        if (ec == http::error::need_more) {
            // A whole chunk line that the parser still cannot take (a quoted extension that runs
            // on past its end) would only wait for more until the request's limit.
            if (parser_->atChunkLine() && scanChunkLine(data.substr(used)).whole())
                return Status::Refused;
            return Status::NeedMore;
        }
        if (ec)
            return Status::Refused;
        if (parser_->is_header_done() && !isServedMethod(parser_->request.method))
            return Status::Refused;
        if (parser_->is_done())
            return Status::Complete;
        if (n == 0)
            return Status::NeedMore;
    }
    return Status::NeedMore;
}

} // namespace Http
