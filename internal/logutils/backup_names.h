// The names of a log file's backups: <stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>
// beside the file, optionally compressed to the same name plus ".gz".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvane::logutils {

// The backup name for filename at time t (UTC, milliseconds), in the file's
// folder as written.
std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t);

// Reads the time from a backup name of the form stem-yyyy-mm-ddThh-mm-ss.mmm + ext,
// where ext is the file's extension, optionally followed by ".gz". The hour
// may have one digit and the date must exist. False when the name is not of
// that form.
bool TimeFromBackupName(std::string_view name, std::string_view stem, std::string_view ext,
                        std::chrono::system_clock::time_point* t);

}  // namespace corvane::logutils
