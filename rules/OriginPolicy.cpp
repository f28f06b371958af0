/*
 * Parses the allowed-origins setting into scheme, host and port entries and decides each request
 * against them. The constructor splits the setting on blanks and commas. decide takes the Origin
 * header, or else the origin part of the Referer, normalises it with the same parser and looks for
 * an equal entry. Any word in the setting makes it restrict, even a word that does not parse,
 * while an empty setting restricts nothing. A refusal carries a shortened form of what was
 * presented.
 */
#include "rules/OriginPolicy.h"

#include "text/PrintableText.h"

#include <algorithm>
#include <optional>

namespace Rules {

namespace {

constexpr std::size_t kShownOriginBytes = 80;
constexpr std::string_view kNoOriginRefusal =
    "Origin not allowed: (none): the page sent neither Origin nor Referer; "
    "add referrerpolicy=\"origin\" to its script tag";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' || c == '_';
}

bool isIpv6LiteralChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// At most five digits keeps the sum far from overflow before the range check, so 65536 fails and
// 08080 gives 8080.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), isDigit))
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text)
        value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "scheme://host[:port]" with at most one "/" after it; nothing else (no user, path or query).
std::optional<OriginPolicy::Origin> parseOrigin(std::string_view text) {
    const std::size_t mark = text.find("://");
    if (mark == std::string_view::npos)
        return std::nullopt;
    OriginPolicy::Origin origin;
    origin.scheme = lowered(text.substr(0, mark));
    std::uint16_t defaultPort;
    if (origin.scheme == "http")
        defaultPort = 80;
    else if (origin.scheme == "https")
        defaultPort = 443;
    else
        return std::nullopt;

    std::string_view authority = text.substr(mark + 3);
    // One trailing slash is dropped; any other path character fails the host or port check below.
    if (!authority.empty() && authority.back() == '/')
        authority.remove_suffix(1);
    std::string_view host, rest;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        // close == 1 refuses the empty literal "[]". The brackets stay in the host, so it matches
        // the same form written in the setting.
        if (close == std::string_view::npos || close == 1 ||
            !std::all_of(authority.begin() + 1, authority.begin() + close, isIpv6LiteralChar))
            return std::nullopt;
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), isHostNameChar))
            return std::nullopt;
    }
    origin.host = lowered(host);
    if (rest.empty()) {
        origin.port = defaultPort;
    } else {
        const auto port = rest.front() == ':' ? parsePort(rest.substr(1)) : std::nullopt;
        if (!port)
            return std::nullopt;
        origin.port = *port;
    }
    return origin;
}

// The origin part of a URL as it stands in the text: up to the end of its authority. The rest
// (path and query) may name a patient and stays out of the error line.
std::string_view originPartOf(std::string_view url) {
    const std::size_t mark = url.find("://");
    if (mark == std::string_view::npos)
        return url;
    const std::size_t end = url.find_first_of("/?#", mark + 3);
    return url.substr(0, end);
}

} // namespace

OriginPolicy::OriginPolicy(std::string_view setting) {
    std::size_t start = 0;
    while (start < setting.size()) {
        // find_first_of gives npos at the end, which is clipped to the size so the last word is
        // taken; two separators in a row leave an empty span that is skipped.
        const std::size_t end = std::min(setting.find_first_of(" \t,", start), setting.size());
        if (end > start) {
            restricts_ = true;
            if (auto origin = parseOrigin(setting.substr(start, end - start)))
                allowed_.push_back(std::move(*origin));
        }
        start = end + 1;
    }
}

OriginDecision OriginPolicy::decide(std::string_view originHeader, std::string_view refererHeader) const {
    if (!restricts_)
        return {};
    // An empty Origin header falls back to the Referer, cut to its origin part so that a path does
    // not fail the parse.
    const std::string_view presented = !originHeader.empty() ? originHeader : originPartOf(refererHeader);
    if (const auto origin = parseOrigin(presented);
        origin && std::find(allowed_.begin(), allowed_.end(), *origin) != allowed_.end())
        return {true, {}, originHeader.empty() ? std::string() : std::string(originHeader)};
    // A script tag on an HTTPS page sends neither header to the plain-HTTP endpoint under the
    // browsers' default referrer policy; the line tells the page's author the one fix.
    if (presented.empty())
        return {false, std::string(kNoOriginRefusal), {}};
    // From a Referer only the origin part gets here, and printableText is given kShownOriginBytes
    // as its limit.
    return {false, "Origin not allowed: " + Text::printableText(presented, kShownOriginBytes), {}};
}

} // namespace Rules
