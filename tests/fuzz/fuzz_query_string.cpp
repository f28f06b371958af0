// Fuzzes query decoding and the parameter lookup. The input up to the first newline is a name to
// look up, the rest a request target. Checked: one piece per "&" of the query plus one, no piece
// longer than its text, and a found value is the tail of a piece.
#include "http/QueryString.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string name = newline == std::string::npos ? std::string() : input.substr(0, newline);
    const std::string target = newline == std::string::npos ? input : input.substr(newline + 1);

    const std::vector<std::string> params = Http::decodeQueryParams(target);
    const std::size_t mark = target.find('?');
    if (mark == std::string::npos || mark + 1 == target.size()) {
        check(params.empty());
    } else {
        const std::string query = target.substr(mark + 1);
        check(params.size() == static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1);
        std::size_t start = 0;
        for (const std::string& param : params) {
            const std::size_t end = std::min(query.find('&', start), query.size());
            check(param.size() <= end - start);
            start = end + 1;
        }
    }

    const std::string value = Http::paramValue(params, name);
    if (!value.empty()) {
        check(std::any_of(params.begin(), params.end(), [&](const std::string& param) {
            return param.size() > value.size() &&
                   param.compare(param.size() - value.size(), value.size(), value) == 0;
        }));
    }
    return 0;
}
