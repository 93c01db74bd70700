#include "internal/log/local_time.h"

namespace corvane::log {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime lt;
  if (localtime_s(&lt.tm, &t) != 0) return {};
  // The C runtime's tm has no offset field: read the local fields back as if
  // they were UTC, and the difference is the offset.
  std::tm copy = lt.tm;
  const std::time_t as_utc = _mkgmtime(&copy);
  if (as_utc != -1) lt.utc_offset = static_cast<long>(as_utc - t);
  return lt;
}

}  // namespace corvane::log
