#pragma once

namespace Core {

// The proleptic Gregorian calendar, as both the HTTP dates and the RPC date-times count it.

bool isLeapYear(int year);
// 28 to 31; month 1 to 12.
int daysInMonth(int year, int month);
// 0 = Sunday, for any date of the proleptic Gregorian calendar.
int dayOfWeek(int year, int month, int day);

} // namespace Core
