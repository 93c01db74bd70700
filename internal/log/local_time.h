// The local calendar time of a moment, with its offset from UTC, for the
// time stamps of log lines.
#pragma once

#include <ctime>

namespace corvane::log {

struct LocalTime {
  std::tm tm{};
  long utc_offset = 0;  // seconds east of UTC, daylight saving included
};

// All zero when the moment cannot be converted.
LocalTime ToLocalTime(std::time_t t);

}  // namespace corvane::log
