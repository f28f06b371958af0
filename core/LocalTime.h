#pragma once
// Local calendar time, as the machine's time zone gives it.

// A calendar date and time of day with no zone attached (a local date-time).
struct LocalDateTime {
    int Year = 2000, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
};

// The machine's offset from UTC now, daylight saving included, in seconds east of Greenwich.
long CurrentUtcOffsetSeconds();
