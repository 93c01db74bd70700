/*
 * Finds a log file's backups by the time in their names and deletes those beyond the limits. One
 * pass over the folder collects them, a sort puts the newest first, the count limit splits them
 * into kept and doomed, and the age limit then goes through the kept ones alone. Deleting comes
 * last, so the folder is not changed while it is being listed.
 */
#include "internal/logutils/backup_cleanup.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/fsutil/fsutil.h"
#include "internal/logutils/backup_names.h"
#include "internal/logutils/utf8_path.h"

namespace corvane::logutils {

namespace fs = std::filesystem;
using std::chrono::system_clock;

corvane::error RemoveOldBackups(const RotatingFileOptions& options, system_clock::time_point now) {
  if (options.max_backups == 0 && options.max_age.count() == 0) return {};
  const std::string dir = DirOf(options.filename);
  const fs::path p = FsPath(options.filename);
  const std::string stem = Utf8(p.stem());
  const std::string ext = Utf8(p.extension());

  struct Backup {
    std::string name;
    system_clock::time_point time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  fs::directory_iterator it(FsPath(dir), ec);
  if (ec) {
    return corvane::error::Plain("can't read log file directory: " +
                                 fsutil::PathError("open", dir, ec).Text());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a directory still counts as a candidate;
    // removing it takes the link, not its target.
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    const std::string name = Utf8(it->path().filename());
    system_clock::time_point t;
    if (TimeFromBackupName(name, stem, ext, &t)) backups.push_back({name, t});
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<std::string> remove;
  std::vector<Backup> kept;
  // This compares files, not distinct backups, so it only rules out the easy case: with a limit of
  // 3, the files A, A.gz, B and C enter the loop, yet seen ends at 3 and nothing is removed.
  if (options.max_backups > 0 && static_cast<size_t>(options.max_backups) < backups.size()) {
    std::set<std::string> seen;  // a name and its .gz form count once
    for (const auto& b : backups) {
      std::string base = b.name;
      if (base.ends_with(".gz")) base.resize(base.size() - 3);
      seen.insert(base);
      // Relies on the newest-first order. With a limit of 3 and A, A.gz, B, C, D, seen grows 1, 1,
      // 2, 3, 4, and only D goes.
      if (seen.size() > static_cast<size_t>(options.max_backups)) {
        remove.push_back(b.name);
      } else {
        kept.push_back(b);
      }
    }
  } else {
    kept = backups;
  }
  if (options.max_age.count() > 0) {
    // A backup exactly at the cutoff stays. With 72 hours and now at noon on the 10th, those from
    // before noon on the 7th go.
    const auto cutoff = now - options.max_age;
    for (const auto& b : kept)
      if (b.time < cutoff) remove.push_back(b.name);
  }
  for (const auto& name : remove) {
    std::error_code rec;
    fs::remove(FsPath(dir) / FsPath(name), rec);
  }
  return {};
}

}  // namespace corvane::logutils
