#pragma once
// Reads the head of an HTTP answer (status line and header lines) as tolerant HTTP/1.x clients
// read it: lines may end in LF alone, the version may be in lower case ("http/1.1"), the status
// line may lack its reason phrase ("HTTP/1.1 200"), and blanks between a header's name and its
// colon are dropped. Pure: the bytes received so far in, a head, "not yet" or an error out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct AnswerHead {
    int Status = 0;
    std::string StatusLine; // the first line as received, without its line end
    std::vector<std::pair<std::string, std::string>> Fields; // name and value, in their order
    // The head in the form a strict HTTP/1.1 parser reads: every line ended by CR LF, the status
    // line and header lines normalised as above.
    std::string NormalText;
    std::size_t Length = 0; // bytes of the head as received, its empty line included
};

class AnswerHeadReader final {
public:
    // headLimit: bytes the head may take as received; bodyLimit: the largest Content-Length
    // that may be announced.
    AnswerHeadReader(std::size_t headLimit, std::size_t bodyLimit);

    // received holds every byte of the answer so far, each call the bytes of the previous call
    // and what came after them. Empty while the head's empty line has not arrived. Raises
    // HttpClientError: "Response header too large: more than N bytes" (the head passes
    // headLimit), "Response too large: more than N bytes" (a Content-Length beyond bodyLimit),
    // "Invalid HTTP response: <why>" (anything else a strict reader refuses).
    std::optional<AnswerHead> Read(std::string_view received);

    std::size_t headLimit() const { return headLimit_; }

private:
    std::size_t headLimit_;
    std::size_t bodyLimit_;
    std::size_t scanned_ = 0; // where the search for the empty line goes on
};

// The head in normal form (see AnswerHead::NormalText); head ends with its empty line.
std::string NormalAnswerHead(std::string_view head);
