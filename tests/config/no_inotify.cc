// Preloaded into a test process to make every inotify instance fail, as when
// the per-user limit is reached.
#include <cerrno>

extern "C" int inotify_init1(int) {
  errno = EMFILE;
  return -1;
}

extern "C" int inotify_init() {
  errno = EMFILE;
  return -1;
}
