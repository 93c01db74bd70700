// Files that take a name only once they are complete, on POSIX systems.
//
// A file that is to replace another is first made without a name (Linux's
// O_TMPFILE), so that a run that ends before it is complete, whatever ends it
// (a signal, a crash, SIGKILL, power loss), leaves nothing behind. Once it is
// complete it is linked in under a temporary name and moved onto its final
// name with the terminating signals blocked: the temporary name outlives the
// move only if the process is killed outright in between. Where the file
// system has no unnamed files, callers write a named temporary file instead
// and lock it (LockAsOwner); SweepAbandoned removes such files of runs that
// are gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/fsutil/fsutil.h"

namespace corvane::fsutil {

// The signals that end a run and after which the program cleans up.
inline constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Blocks the terminating signals on the calling thread for its lifetime; one
// that arrives meanwhile is delivered when it ends.
class TerminatingSignalsBlocked {
 public:
  TerminatingSignalsBlocked();
  ~TerminatingSignalsBlocked();
  TerminatingSignalsBlocked(const TerminatingSignalsBlocked&) = delete;
  TerminatingSignalsBlocked& operator=(const TerminatingSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// A new unnamed file in the folder `dir_fd`, open for reading and writing,
// with `mode` before the umask and locked as its owner's. No file where the
// file system has no unnamed files or /proc/self/fd, through which it is
// linked, is missing.
//
// Descriptors given as int here are borrowed: they stay their owner's.
File OpenUnnamed(int dir_fd, mode_t mode);

// Links the unnamed file `fd` into `dir_fd` under a name from `temp_name`
// (another one while that name is taken) and moves it onto `final_name`,
// replacing a file there, the terminating signals blocked. 0, or the errno of
// the step that failed; no temporary name is left then.
int PublishUnnamed(int fd, int dir_fd, const std::function<std::string()>& temp_name,
                   const std::string& final_name);

// Locks the open file `fd` as its owner's (flock, exclusive; never waits),
// for as long as a descriptor of that open stays open: SweepAbandoned leaves
// the file alone meanwhile.
void LockAsOwner(int fd);

// Removes the regular files in the folder `dir_fd` whose names `is_temporary`
// accepts, that were last written a minute ago or earlier and whose owner's
// lock nobody holds: the temporary files of runs that were killed outright.
// The age spares a file in the instant between its creation and its lock.
// (It asks for a shared lock, which a read-only open may take on every file
// system, network ones included; the owner's exclusive one refuses it.)
void SweepAbandoned(int dir_fd, const std::function<bool(std::string_view)>& is_temporary);

}  // namespace corvane::fsutil
