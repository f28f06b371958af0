#pragma once
// The one ASCII case-insensitive comparison of the program: HTTP methods and names, INI section
// and key names, XML declarations and the null fix-up's tags. Letters outside A to Z compare as
// they are. Beast's iequals is not used: in Boost 1.74 it reads one byte past the end of both texts
// after a difference in case.

#include <cstddef>
#include <string_view>

namespace Text {

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace Text
