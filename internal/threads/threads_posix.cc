#include <pthread.h>
#include <signal.h>

#include "internal/threads/threads.h"

namespace corvane::threads {

std::thread StartQuiet(std::function<void()> fn) {
  // A new thread inherits the mask of the thread that starts it.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  struct Restore {
    sigset_t* old;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, old, nullptr); }
  } restore{&old};
  return std::thread(std::move(fn));
}

}  // namespace corvane::threads
