// File-system helpers shared by every package: lexical path cleaning, folder
// creation, whole writes, the system's text for an errno and the one form of
// a failed system call on a path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/Errors/errors.h"

namespace corvane::fsutil {

// The system's text for `errnum` as the C library words it ("No such file or
// directory").
std::string SystemText(int errnum);

// The same, starting in lower case unless it starts with an acronym ("no such
// file or directory").
std::string SystemReason(int errnum);

// "<op> <path>: <reason>", e.g. "open /a/b: no such file or directory", with
// SystemReason(errnum).
corvane::error PathError(std::string_view op, const std::string& path, int errnum);
// The same with the reason as given (the configuration reader's errors word
// it as SystemText does).
corvane::error PathError(std::string_view op, const std::string& path, std::string_view reason);

// Writes all of `data` to `fd`, again after EINTR and short writes. 0, or the
// errno of the write that failed (EIO for one that wrote nothing).
int WriteAll(int fd, std::string_view data);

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
