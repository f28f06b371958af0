// Fuzzes the page-origin policy: the input is the setting, the Origin and the Referer separated
// by newlines. Checked: without a list everything is allowed; a refusal is one line of bounded
// length without control characters; the same request gets the same decision.
#include "rules/OriginPolicy.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

std::string_view nextLine(std::string_view& rest) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view setting = nextLine(rest);
    const std::string_view origin = nextLine(rest);
    const std::string_view referer = rest;

    const Rules::OriginPolicy policy(setting);
    const Rules::OriginDecision decision = policy.decide(origin, referer);
    if (!policy.restricts())
        check(decision.allowed);
    if (decision.allowed) {
        check(decision.refusal.empty());
    } else {
        check(decision.refusal.rfind("Origin not allowed: ", 0) == 0);
        // 80 bytes shown at most, each at most four characters once made printable, perhaps with
        // a mark that the text was cut; never a control character.
        check(decision.refusal.size() <= 20 + 80 * 4 + 8);
        for (char c : decision.refusal)
            check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    const Rules::OriginDecision again = policy.decide(origin, referer);
    check(again.allowed == decision.allowed && again.refusal == decision.refusal);
    return 0;
}
