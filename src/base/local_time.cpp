/*
 * Splits a clock reading into local date, time of day and UTC offset, and formats those stored
 * fields as text. The time zone is consulted only during the conversion, so both stamps of one
 * value agree even if the zone changes later.
 */
#include "base/local_time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace zelvo {

using namespace std::chrono;

LocalTime LocalTime::from(system_clock::time_point moment) {
    // floor rounds towards the past, also before 1970, so `micros` below is never negative: -0.25
    // s becomes second -1 plus 750000 microseconds.
    const auto secs = floor<seconds>(moment);
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);  // the build gives mingw-w64 its localtime_r
    // The offset is what the local fields say minus what UTC says; this needs no tm_gmtoff.
    const auto local_day = sys_days(year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday);
    // Local 09:26:53 against UTC 08:26:53 leaves 3600 s, stored as 60 minutes.
    const auto local_secs = local_day + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
    const auto micros = duration_cast<microseconds>(moment - secs);
    return LocalTime{
        year_month_day(local_day),
        hh_mm_ss<microseconds>(hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec) + micros),
        duration_cast<minutes>(local_secs - secs),
    };
}

std::string LocalTime::line_stamp() const {
    const auto off = utc_offset.count();
    // The sign is printed separately, so the division needs the magnitude: -210 minutes becomes
    // -03:30.
    const auto abs_off = off < 0 ? -off : off;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), time_of_day.hours().count(),
                       time_of_day.minutes().count(), time_of_day.seconds().count(), time_of_day.subseconds().count(),
                       off < 0 ? '-' : '+', abs_off / 60, abs_off % 60);
}

std::string LocalTime::file_stamp() const {
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", int(date.year()), unsigned(date.month()),
                       unsigned(date.day()), time_of_day.hours().count(), time_of_day.minutes().count(),
                       time_of_day.seconds().count());
}

}  // namespace zelvo
