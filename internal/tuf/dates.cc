/*
 * Converts between clock time, RFC 3339 text and the Instant that metadata dates are kept in.
 * FormatTime and AddSixMonths both split an Instant into whole days and a second within the day,
 * rounding down, and leave the calendar work to std::chrono. Everything is UTC.
 */
#include "internal/tuf/dates.h"

#include <array>
#include <cstdio>

#include "internal/strutil/strutil.h"

namespace corvane::tuf {

using std::chrono::days;
using std::chrono::sys_days;

Instant ToInstant(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so one nanosecond before the epoch gives secs 0 and rem -1;
  // this makes it second -1 with 999999999 nanos.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return Instant{secs, static_cast<int32_t>(rem)};
}

bool ParseTime(std::string_view s, Instant* out) {
  return strutil::ParseRfc3339(s, &out->seconds, &out->nanos);
}

std::string FormatTime(Instant t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t day_count = t.seconds / 86400;
  int64_t secs = t.seconds % 86400;
  // Keeps the time of day within 0 to 86399: second -1 becomes day -1 at 23:59:59, which is 31
  // December 1969.
  if (secs < 0) {
    secs += 86400;
    --day_count;
  }
  sys_days d{days(day_count)};
  std::chrono::year_month_day ymd{d};
  std::chrono::weekday wd{d};
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%s %s %u %02d:%02d:%02d UTC %d", kDays[wd.c_encoding()],
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60), static_cast<int>(ymd.year()));
  return buf;
}

Instant AddSixMonths(Instant t) {
  int64_t day_count = t.seconds / 86400;
  int64_t secs = t.seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --day_count;
  }
  std::chrono::year_month_day ymd{sys_days{days(day_count)}};
  // Adding months leaves the day number alone, so 31 December becomes 31 June, which the
  // conversion below turns into 1 July.
  std::chrono::year_month_day later = ymd + std::chrono::months(6);
  // An invalid day (31 Jun) converts as the days past the month's start.
  sys_days moved = later.ok() ? sys_days(later)
                              : sys_days(later.year() / later.month() / 1) +
                                    days(static_cast<unsigned>(later.day()) - 1);
  return Instant{moved.time_since_epoch().count() * 86400 + secs, t.nanos};
}

}  // namespace corvane::tuf
