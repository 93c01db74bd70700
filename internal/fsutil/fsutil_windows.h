// fsutil's calls for Windows files only (fsutil_windows.cc): handles, and the
// system's own error codes.
#pragma once

#include <string>
#include <system_error>

namespace corvane::fsutil {

// GetLastError() as an error code of the system's category.
std::error_code LastSystemError();

// The full path of the open file or folder `handle` in the system's long
// form ("\\?\C:\...", "\\?\UNC\host\share\..."), which the system takes
// as it is; false when it cannot be had.
bool FinalPath(void* handle, std::string* out);

// Marks the open file `handle` (opened with DELETE access) to be deleted
// when its last handle closes, the process's end included (`gone`), or
// clears that mark. False where the file system cannot.
bool MarkForDeletion(void* handle, bool gone);

}  // namespace corvane::fsutil
