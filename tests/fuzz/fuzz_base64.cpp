// Fuzzes the Base64 codec: any text decodes without reading or writing out of bounds, and any bytes
// survive encoding (with and without line breaks) and decoding unchanged.
#include "text/Base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string decoded = Text::decodeBase64(input);
    if (decoded.size() > 3 * ((size + 3) / 4))
        std::abort();
    if (Text::decodeBase64(Text::encodeBase64NoBreaks(decoded)) != decoded)
        std::abort();

    const std::string lines = Text::encodeBase64(input);
    const std::string flat = Text::encodeBase64NoBreaks(input);
    if (size > 0 && lines.size() != 4 * ((size + 2) / 3) + 2 * ((size - 1) / 57))
        std::abort();
    if (Text::decodeBase64(lines) != input || Text::decodeBase64(flat) != input)
        std::abort();
    return 0;
}
