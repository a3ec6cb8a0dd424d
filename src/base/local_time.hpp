#pragma once

#include <chrono>
#include <string>

namespace zelvo {

// A moment in the machine's local time zone.
struct LocalTime {
    std::chrono::year_month_day date;
    std::chrono::hh_mm_ss<std::chrono::microseconds> time_of_day;
    std::chrono::minutes utc_offset;

    static LocalTime from(std::chrono::system_clock::time_point moment);

    std::string line_stamp() const;  // 2025-03-14 09:26:53.123456 +01:00
    std::string file_stamp() const;  // 2025-03-14_09-26-53
};

}  // namespace zelvo
