// The reader's file-system calls, one implementation per platform. Paths are
// UTF-8 text.
#pragma once

#include <string>
#include <string_view>

#include "internal/Errors/errors.h"

namespace corvane::config {

// A candidate is the file when it exists and is not a folder; a status that
// cannot be read counts as absent.
bool IsFileCandidate(const std::string& path);

// Reads the whole file, refusing one larger than kMaxConfigFileBytes. Errors
// are path errors in the system's words ("open <path>: <reason>").
error ReadWholeFile(const std::string& path, std::string* out);

// The real path behind a name, links resolved, or "" when it cannot be
// resolved.
std::string RealPath(const std::string& path);

// Writes all of `line` to standard error, bypassing stdio.
void WriteToStderr(std::string_view line);

}  // namespace corvane::config
