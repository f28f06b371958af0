// The local time zone, as the C library keeps it.
#include "core/LocalTime.h"

#include <ctime>

long CurrentUtcOffsetSeconds() {
    ::tzset(); // a zone changed while we run counts from the next answer on
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr)
        return 0;
    return local.tm_gmtoff;
}
