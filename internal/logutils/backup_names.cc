/*
 * Turns a time into a backup's file name and reads it back out of one. BackupName writes the stamp
 * between the stem and the extension; TimeFromBackupName cuts both off again and hands the middle
 * to ParseStamp, which walks it with one shared cursor through Digits and Literal. The two
 * directions must change together, since a name the reader rejects is not seen as a backup by the
 * clean-up.
 */
#include "internal/logutils/backup_names.h"

#include <cstdio>
#include <filesystem>

#include "internal/logutils/utf8_path.h"

namespace corvane::logutils {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Reads exactly n digits at s[*i].
bool Digits(std::string_view s, size_t* i, size_t n, int* v) {
  // On failure neither *i nor *v changes, which lets ParseStamp try another width at the same
  // place.
  if (*i + n > s.size()) return false;
  int x = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  *i += n;
  *v = x;
  return true;
}

// Steps over c if it is next; like Digits, it leaves the cursor alone on a mismatch.
bool Literal(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

// Parses yyyy-mm-ddThh-mm-ss.mmm as UTC. The hour may have one digit, every
// other part has a fixed width; the date must exist.
bool ParseStamp(std::string_view s, system_clock::time_point* t) {
  size_t i = 0;
  int year, month, day, hour, minute, second, milli;
  if (!Digits(s, &i, 4, &year) || !Literal(s, &i, '-') || !Digits(s, &i, 2, &month) ||
      !Literal(s, &i, '-') || !Digits(s, &i, 2, &day) || !Literal(s, &i, 'T'))
    return false;
  // Two digits must be tried first. For "9-05" that try fails at the '-', the cursor is still on
  // the 9, and the one-digit read gives hour 9.
  if (!Digits(s, &i, 2, &hour) && !Digits(s, &i, 1, &hour)) return false;
  // The final test on i refuses trailing text, such as a ".gz" that was not cut off.
  if (!Literal(s, &i, '-') || !Digits(s, &i, 2, &minute) || !Literal(s, &i, '-') ||
      !Digits(s, &i, 2, &second) || !Literal(s, &i, '.') || !Digits(s, &i, 3, &milli) ||
      i != s.size())
    return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // The day is checked against its month and year: 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return false;
  *t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
       std::chrono::seconds(second) + std::chrono::milliseconds(milli);
  return true;
}

}  // namespace

std::string BackupName(const std::string& filename, system_clock::time_point t) {
  const fs::path p = FsPath(filename);
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970: 1.5 ms
  // before the epoch becomes -2 ms, which is 23:59:59.998 on the day before.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> hms(ms - day);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02ld-%02ld-%02ld.%03ld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()),
                static_cast<long>(hms.subseconds().count()));
  // "./cvn-cli.log" gives a name like "cvn-cli-2021-07-14T08-22-33.045.log".
  const std::string name = Utf8(p.stem()) + "-" + stamp + Utf8(p.extension());
  // In the file's folder as written, separators included.
  return Utf8(fs::path(p).replace_filename(FsPath(name)));
}

bool TimeFromBackupName(std::string_view name, std::string_view stem, std::string_view ext,
                        system_clock::time_point* t) {
  // The hyphen belongs to the prefix, so the live file "cvn-cli.log" does not match its own stem.
  const std::string prefix = std::string(stem) + "-";
  if (!name.starts_with(prefix)) return false;
  for (const std::string& suffix : {std::string(ext), std::string(ext) + ".gz"}) {
    // The length test keeps the subtraction below from wrapping around when prefix and suffix
    // would overlap. With an empty ext the first suffix fits every name, and ParseStamp alone
    // decides.
    if (name.size() < prefix.size() + suffix.size() || !name.ends_with(suffix)) continue;
    if (ParseStamp(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), t))
      return true;
  }
  return false;
}

}  // namespace corvane::logutils
