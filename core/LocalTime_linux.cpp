// The local time zone, as the C library keeps it. The zone's file is read again only after it
// changed (an administrator's new /etc/localtime counts from the next answer on), not at every
// question: the C library's tzset() looks at the file each time it is called.
#include "core/LocalTime.h"

#include "core/FileChangeWatch.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The file the C library takes the zone from again when asked to: /etc/localtime while TZ is
// unset. A zone named by TZ (a file or a rule) is read once by the C library and kept for as long
// as TZ stays the same, so there is nothing to watch then.
std::vector<std::string> ZoneFiles() {
    if (std::getenv("TZ") != nullptr)
        return {};
    return {"/etc/localtime"};
}

} // namespace

long CurrentUtcOffsetSeconds() {
    static std::mutex zoneLock;
    static FileChangeWatch zone(ZoneFiles());
    {
        // Held until the zone is read again, so no answer after a change uses the old zone.
        std::lock_guard guard(zoneLock);
        if (zone.changed())
            ::tzset();
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr)
        return 0;
    return local.tm_gmtoff;
}
