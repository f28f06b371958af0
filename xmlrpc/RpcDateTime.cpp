/*
 * Converts between the day-and-fraction date-time and its 17-character ISO 8601 text. Both
 * directions go through day counts from the Unix epoch, because the civil calendar functions work
 * in those. unixEpochDay shifts those counts to and from the 1899-based day numbers.
 */
#include "xmlrpc/RpcDateTime.h"

#include "core/Calendar.h"
#include "core/Exceptions.h"
#include "text/PeerText.h"
#include "xmlrpc/RpcNumberText.h"

#include <cmath>
#include <cstdint>

namespace XmlRpc {

namespace {

constexpr std::int64_t mSecsPerDay = 86400000;
// Day numbers of 1 January 0001 and 31 December 9999.
constexpr std::int64_t minDay = -693593;
constexpr std::int64_t maxDay = 2958465;

// Days from 1 January 1970 of a proleptic Gregorian date, and back (after H. Hinnant's civil
// calendar algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the end of the year and needs no
    // special case; January and February belong to the previous year.
    y -= m <= 2;
    // Floor division into 400-year eras of 146097 days, which also holds for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from 1 March: March gives (153 * 0 + 2) / 5 = 0, and April gives (153 + 2) /
    // 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& year, unsigned& month, unsigned& day) {
    // The inverse of daysFromCivil: shifts to a March-based count, splits it into era and day of
    // era, then recovers the year of era, the day of year and the month.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections for 4-, 100- and 400-year leap days keep yoe between 0 and 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// 1 January 1970 as a day number of the date-time representation.
const std::int64_t unixEpochDay = -daysFromCivil(1899, 12, 30);

// Writes the low width digits of value, zero-padded: value 7 with width 2 gives 07. width must not
// exceed 8, the size of buf.
void appendDigits(std::string& out, unsigned value, int width) {
    char buf[8];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<size_t>(width));
}

} // namespace

std::string dateTimeToIso8601(RpcDateTime value) {
    // NaN is written as day 0 at midnight.
    if (std::isnan(value))
        value = 0;
    // Whole part: the day; fraction (its absolute value before 30 December 1899): the time, rounded
    // to the millisecond first so that 13:05:08.9999999 is not written as 13:05:08.
    double whole = std::trunc(value);
    std::int64_t day;
    std::int64_t msecs;
    // Out-of-range days clamp to midnight of the first representable day or to the last
    // millisecond of the last one.
    if (whole < static_cast<double>(minDay)) {
        day = minDay;
        msecs = 0;
    } else if (whole > static_cast<double>(maxDay)) {
        day = maxDay;
        msecs = mSecsPerDay - 1;
    } else {
        day = static_cast<std::int64_t>(whole);
        // Example: 2.75 gives day 2 and 0.75 * 86400000 = 64800000 ms, written as 18:00:00.
        msecs = std::llround(std::fabs(value - whole) * static_cast<double>(mSecsPerDay));
        if (msecs >= mSecsPerDay) { // rounded into the next day
            msecs -= mSecsPerDay;
            // At maxDay there is no next day, so the time stays at the last millisecond.
            if (day < maxDay)
                ++day;
            else
                msecs = mSecsPerDay - 1;
        }
    }
    int year;
    unsigned month, dayOfMonth;
    civilFromDays(day - unixEpochDay, year, month, dayOfMonth);
    // Integer division drops the milliseconds: 64800999 ms gives 64800 s.
    const auto secs = static_cast<unsigned>(msecs / 1000);
    std::string out;
    out.reserve(17);
    appendDigits(out, static_cast<unsigned>(year), 4);
    appendDigits(out, month, 2);
    appendDigits(out, dayOfMonth, 2);
    out += 'T';
    appendDigits(out, secs / 3600, 2);
    out += ':';
    appendDigits(out, secs / 60 % 60, 2);
    out += ':';
    appendDigits(out, secs % 60, 2);
    return out;
}

RpcDateTime iso8601ToDateTime(std::string_view text) {
    if (text.size() < 17)
        throw Core::ConversionError("'" + Text::peerText(text) + "' is not a valid date and time");
    // field takes 1-based positions as in the format: year 1-4, month 5-6, day 7-8, hour 10-11,
    // minute 13-14 and second 16-17. The separators at 9, 12 and 15 are not checked.
    auto field = [&](size_t pos, size_t len) { return textToRpcInteger(text.substr(pos - 1, len)); };
    // The date fields are read and checked before the time fields, so a text bad in both raises
    // the date's error.
    const std::int32_t day = field(7, 2);
    const std::int32_t month = field(5, 2);
    const std::int32_t year = field(1, 4);
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > Core::daysInMonth(year, month))
        throw Core::ConversionError("Invalid argument to date encode");
    const std::int32_t second = field(16, 2);
    const std::int32_t minute = field(13, 2);
    const std::int32_t hour = field(10, 2);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        throw Core::ConversionError("Invalid argument to time encode");
    const std::int64_t dayNumber =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + unixEpochDay;
    // The largest time, 23:59:59, is 86399000 ms, which fits in int32 before the division;
    // 12:00:00 gives 0.5.
    const double time =
        static_cast<double>((hour * 3600 + minute * 60 + second) * 1000) / static_cast<double>(mSecsPerDay);
    return static_cast<double>(dayNumber) + time;
}

} // namespace XmlRpc
