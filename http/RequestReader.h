#pragma once
// One request read from the bytes a client sends, as they arrive, within the server's limits.
// Bytes in, a request or a refusal out: no sockets, so every limit can be tried from a table.

#include "http/ServerLimits.h"
#include "http/Wire.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Http {

class RequestReader final {
public:
    enum class Status {
        NeedMore, // nothing wrong so far; the request is not complete yet
        Complete, // request() holds it; anything sent after it is not looked at
        Refused,  // broken, oversized, an unserved method or a smuggling form: close, no answer
    };

    explicit RequestReader(const ServerLimits& limits);
    ~RequestReader();
    RequestReader(RequestReader&&) noexcept;
    RequestReader& operator=(RequestReader&&) noexcept;

    // Takes the next bytes the client sent. Once Complete or Refused, further bytes change nothing.
    // Bytes beyond maxRequestBytes are not taken: a request not complete within them is refused.
    Status feed(std::string_view bytes);
    Status status() const { return status_; }
    // How many more bytes the request may have; what to read from the client at most.
    std::size_t room() const;
    // Bytes received and kept because what they belong to is not complete yet.
    std::size_t bufferedBytes() const { return pending_.size(); }

    // Once Complete: the method as received, the target, Origin and Referer of the head (not of
    // the trailers); Params is left for the caller to decode.
    const Request& request() const { return request_; }
    // Forgets what was read, keeping no memory for it: a new, empty request.
    void reset();

private:
    class Parser;

    Status parse(std::string_view data, std::size_t& used);

    const ServerLimits* limits_;
    std::unique_ptr<Parser> parser_;
    std::string pending_; // received, not yet parsed: the part of a line or section still open
    std::size_t received_ = 0;
    Status status_ = Status::NeedMore;
    Request request_;
};

} // namespace Http
