// Fuzzes the ISO 8601 date-time reader: any text either converts or raises ConversionError, without
// reading past its end; what converts (from 30 December 1899 on) writes back to the same value.
// The first eight bytes are also taken as a date-time value for the writer, which must always give
// 17 characters.
#include "core/Exceptions.h"
#include "xmlrpc/RpcDateTime.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const XmlRpc::RpcDateTime value = XmlRpc::iso8601ToDateTime(text);
        if (size < 17)
            std::abort(); // short texts must be refused
        if (value >= 0) {
            const std::string written = XmlRpc::dateTimeToIso8601(value);
            if (std::fabs(XmlRpc::iso8601ToDateTime(written) - value) > 1e-6)
                std::abort();
        }
    } catch (const Core::ConversionError&) {
    }

    if (size >= sizeof(double)) {
        double raw;
        std::memcpy(&raw, data, sizeof raw);
        if (XmlRpc::dateTimeToIso8601(raw).size() != 17)
            std::abort();
    }
    return 0;
}
