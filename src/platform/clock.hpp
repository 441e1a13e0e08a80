#pragma once
// Local (wall-clock) time of day in the user's time zone.
#include <chrono>

namespace pelorin::platform {

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

LocalTime localTime(std::chrono::system_clock::time_point t);

}  // namespace pelorin::platform
