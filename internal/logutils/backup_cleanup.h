// The clean-up of a log file's old backups.
#pragma once

#include <chrono>

#include "internal/Errors/errors.h"
#include "internal/logutils/rotating_file.h"

namespace corvane::logutils {

// Removes the backups beyond the count and age limits of options, judged at
// now; a backup and its ".gz" form count once. Only names that carry a
// backup time (see backup_names.h) are ever removed, and a failed removal is
// skipped. This is what the writer's clean-up thread runs; errors are
// returned, never logged.
corvane::error RemoveOldBackups(const RotatingFileOptions& options,
                                std::chrono::system_clock::time_point now);

}  // namespace corvane::logutils
