#include "internal/threads/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

#include "tests/testutil/no_threads.h"

namespace corvane::threads {
namespace {

using testutil::NoThreadLeft;

// What the run of a task saw.
struct Seen {
  std::thread::id thread;
  bool sigint_blocked = false;
};

Seen Look() {
  Seen seen{std::this_thread::get_id()};
#ifndef _WIN32
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  seen.sigint_blocked = sigismember(&mask, SIGINT) == 1;
#endif
  return seen;
}

// With a thread or without one (the system has none to give), Wait gives
// fn's result or throws what fn threw; only a run on a thread of its own
// blocks the signals.
TEST(TaskTest, GivesTheResultWithOrWithoutAThread) {
  struct Case {
    const char* name;
    Starter start;
    bool on_thread;
  };
  for (const Case& c : {Case{"thread", StartQuiet, true}, Case{"none", NoThreadLeft, false}}) {
    SCOPED_TRACE(c.name);
    Task<Seen> looked(Look, c.start);
    EXPECT_EQ(looked.on_thread(), c.on_thread);
    const Seen seen = looked.Wait();
    EXPECT_EQ(seen.thread != std::this_thread::get_id(), c.on_thread);
#ifndef _WIN32
    EXPECT_EQ(seen.sigint_blocked, c.on_thread);
#endif

    Task<int> failing([]() -> int { throw std::runtime_error("out of memory"); }, c.start);
    EXPECT_THROW(failing.Wait(), std::runtime_error);
  }
}

// A task dropped unwaited is joined, its run ended; one that never got a
// thread never runs.
TEST(TaskTest, DroppedUnwaitedIsJoined) {
  std::atomic<bool> ended = false;
  {
    Task<bool> slow([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended = true;
      return true;
    });
  }
  EXPECT_TRUE(ended);

  bool ran = false;
  {
    Task<bool> never([&] { return ran = true; }, NoThreadLeft);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvane::threads
