// File-system helpers shared by every package: lexical path cleaning, folder
// creation, and the one form of a failed system call on a path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/Errors/errors.h"

namespace corvane::fsutil {

// The system's reason for `errnum`, starting in lower case unless it starts
// with an acronym ("no such file or directory").
std::string SystemReason(int errnum);

// "<op> <path>: <reason>", e.g. "open /a/b: no such file or directory".
corvane::error PathError(std::string_view op, const std::string& path, int errnum);

// Creates `path` and every missing parent with `mode`; an existing folder
// (also one made meanwhile by another process) is fine.
corvane::error MkdirAll(const std::string& path, mode_t mode);

// The shortest path lexically equal to `path`: repeated separators, "."
// elements and ".." elements with their parent removed; ".." at the start of
// a rooted path dropped; "." for an empty result.
std::string CleanPath(std::string_view path);

// `folder` and `name` joined with one separator and cleaned. An absolute
// name lands below the folder.
std::string JoinPath(std::string_view folder, std::string_view name);

// The directory part of a path, cleaned ("." when there is none).
std::string DirName(std::string_view path);

}  // namespace corvane::fsutil
