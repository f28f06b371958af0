#pragma once
// Local calendar time, as the machine's time zone gives it.

#include <string>
#include <vector>

namespace Core {

// A calendar date and time of day with no zone attached (a local date-time).
struct LocalDateTime {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The machine's offset from UTC now, daylight saving included, in seconds east of Greenwich, by
// the zone as last loaded (the first call loads it). Reads no file.
long currentUtcOffsetSeconds();

// The files the zone is loaded from, for a caller that watches them: /etc/localtime while TZ is
// unset; none when TZ names the zone, which the C library reads once and keeps.
std::vector<std::string> localZoneFiles();
// Loads the zone again, for a caller that saw one of those files change.
void reloadLocalZone();

} // namespace Core
