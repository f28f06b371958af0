#pragma once
// Which web pages may use the browser endpoint: the site's list of allowed page origins
// (setting "origins" of section "browser"). Without a list every request is served, as always.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Rules {

// What the policy says about one request.
struct OriginDecision {
    bool allowed = true;
    // When refused: the error line's message, "Origin not allowed: " and the origin the request
    // presented (printable, at most 80 bytes of it), or "(none)" and what to do about it when it
    // presented none.
    std::string refusal;
    // When a listed origin came in the Origin header: that header's value, which the answer names
    // so that pages using fetch() or a crossorigin script may read it. Empty otherwise.
    std::string readableBy;
};

class OriginPolicy final {
public:
    // The setting's text: origins separated by blanks or commas, such as
    // "https://pacs.example.org https://ris.example.org:8443". An origin is "http" or "https",
    // "://", a host name, IPv4 address or bracketed IPv6 address, and optionally ":" and a port
    // (one "/" after it is allowed). Scheme and host compare without regard to case; a missing
    // port is the scheme's default (80, 443). An entry that is no origin matches nothing, and a
    // list made only of such entries refuses every request.
    explicit OriginPolicy(std::string_view setting);

    // False when the setting names nothing (absent, empty or only separators).
    bool restricts() const { return restricts_; }

    // The header values as received, empty when absent. With a list, a request is allowed only
    // when its Origin, or lacking one the origin of its Referer, is listed; "null", a value that
    // is no origin and a request with neither header are refused (else a page could slip past
    // the list by sending no referrer).
    OriginDecision decide(std::string_view originHeader, std::string_view refererHeader) const;

    // Scheme and host in lower case, the port always filled in.
    struct Origin {
        std::string scheme;
        std::string host;
        std::uint16_t port = 0;
        bool operator==(const Origin&) const = default;
    };

private:
    bool restricts_ = false;
    std::vector<Origin> allowed_;
};

} // namespace Rules
