// The local time zone, as the C library keeps it. The C library's tzset() looks at the zone's file
// each time it is called; here it is called only when a caller that watches the file asks for it.
#include "core/LocalTime.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace Core {

namespace {
std::mutex zoneLock; // one tzset() at a time: a reload from any thread rereads the zone files
} // namespace

std::vector<std::string> localZoneFiles() {
    // A zone named by TZ (a file or a rule) is read once and kept while TZ stays the same.
    if (std::getenv("TZ") != nullptr)
        return {};
    return {"/etc/localtime"};
}

void reloadLocalZone() {
    std::lock_guard guard(zoneLock);
    ::tzset();
}

long currentUtcOffsetSeconds() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r loads the zone the first time only.
    if (::localtime_r(&now, &local) == nullptr)
        return 0;
    return local.tm_gmtoff;
}

} // namespace Core
