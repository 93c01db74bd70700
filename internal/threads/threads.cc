#include "internal/threads/threads.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace corvane::threads {

std::thread StartQuiet(std::function<void()> fn) {
#ifdef _WIN32
  return std::thread(std::move(fn));
#else
  // A new thread inherits the mask of the thread that starts it.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  struct Restore {
    sigset_t* old;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, old, nullptr); }
  } restore{&old};
  return std::thread(std::move(fn));
#endif
}

}  // namespace corvane::threads
