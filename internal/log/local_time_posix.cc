/*
 * Converts with localtime_r, whose result already carries the UTC offset.
 */
#include "internal/log/local_time.h"

namespace corvane::log {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime lt;
  if (localtime_r(&t, &lt.tm) == nullptr) return {};
  lt.utc_offset = lt.tm.tm_gmtoff;
  return lt;
}

}  // namespace corvane::log
