/*
 * Gregorian calendar arithmetic: leap years, month lengths and the weekday of a date, with months
 * numbered 1 to 12.
 */
#include "core/Calendar.h"

namespace Core {

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

int dayOfWeek(int year, int month, int day) {
    static constexpr int kMonthShift[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as the previous year's months, so a leap day comes last in the
    // counted year.
    if (month < 3)
        --year;
    const long y = year;
    const long fourHundreds = (y >= 0 ? y : y - 399) / 400; // floor, so years before 1 work too
    const long r = y - fourHundreds * 400;
    const long days = r + r / 4 - r / 100 + kMonthShift[month - 1] + day;
    // r is 0 to 399, so the result is 0 to 6, 0 being Sunday; 2024-01-31 gives r 23, days
    // 23+5+0+31 = 59, 59 % 7 = 3 (Wednesday).
    return static_cast<int>(days % 7);
}

} // namespace Core
