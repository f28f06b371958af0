// Fuzzes the page-origin policy: the input is the setting, the Origin and the Referer separated
// by newlines. Checked: without a list everything is allowed; a refusal is one line of bounded
// length without control characters; the same request gets the same decision.
#include "app/OriginPolicy.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

std::string_view NextLine(std::string_view& rest) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view setting = NextLine(rest);
    const std::string_view origin = NextLine(rest);
    const std::string_view referer = rest;

    const OriginPolicy policy(setting);
    const OriginDecision decision = policy.Decide(origin, referer);
    if (!policy.Restricts())
        Check(decision.Allowed);
    if (decision.Allowed) {
        Check(decision.Refusal.empty());
    } else {
        Check(decision.Refusal.rfind("Origin not allowed: ", 0) == 0);
        // 80 bytes shown at most, each at most four characters once made printable, perhaps with
        // a mark that the text was cut; never a control character.
        Check(decision.Refusal.size() <= 20 + 80 * 4 + 8);
        for (char c : decision.Refusal)
            Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    const OriginDecision again = policy.Decide(origin, referer);
    Check(again.Allowed == decision.Allowed && again.Refusal == decision.Refusal);
    return 0;
}
