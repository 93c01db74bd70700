#include "internal/threads/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <vector>

#include "tests/testutil/no_threads.h"

namespace corvane::threads {
namespace {

// Every piece's own result comes back, whether a helper or the waiting
// thread ran it, also when no helper can be started at all.
TEST(WorkQueue, EveryPieceGivesItsOwnResult) {
  for (bool helpers_start : {true, false}) {
    SCOPED_TRACE(helpers_start ? "helpers" : "no helper can start");
    WorkQueue queue(3, helpers_start ? Starter(StartQuiet) : Starter(testutil::NoThreadLeft));
    std::atomic<int> ran{0};
    std::vector<WorkQueue::Handle> pieces;
    for (int i = 0; i < 50; ++i) {
      pieces.push_back(queue.Post([i, &ran]() -> corvane::error {
        ++ran;
        if (i % 7 == 0) return corvane::error::Plain("piece " + std::to_string(i));
        return {};
      }));
    }
    for (int i = 49; i >= 0; --i) {
      corvane::error err = queue.Wait(pieces[i]);
      if (i % 7 == 0) {
        EXPECT_EQ(err.Text(), "piece " + std::to_string(i));
      } else {
        EXPECT_FALSE(err) << i;
      }
    }
    EXPECT_EQ(ran, 50);
    EXPECT_LE(queue.started(), helpers_start ? 3u : 0u);
  }
}

// What a piece throws reaches the thread that waits for it, from a helper
// as from the waiting thread itself; the queue goes on.
TEST(WorkQueue, WhatAPieceThrowsIsThrownByWait) {
  for (bool helpers_start : {true, false}) {
    SCOPED_TRACE(helpers_start ? "helpers" : "no helper can start");
    WorkQueue queue(2, helpers_start ? Starter(StartQuiet) : Starter(testutil::NoThreadLeft));
    auto throwing = queue.Post([]() -> corvane::error { throw std::bad_alloc(); });
    auto after = queue.Post([]() -> corvane::error { return corvane::error::Plain("after"); });
    EXPECT_THROW((void)queue.Wait(throwing), std::bad_alloc);
    EXPECT_EQ(queue.Wait(after).Text(), "after");
  }
}

// Settled work that no helper began never runs; the destructor drops what
// is left and joins.
TEST(WorkQueue, SettledAndLeftWorkDoesNotRunAfterwards) {
  std::atomic<int> ran{0};
  {
    WorkQueue queue(1, testutil::NoThreadLeft);
    auto a = queue.Post([&]() -> corvane::error {
      ++ran;
      return {};
    });
    auto b = queue.Post([&]() -> corvane::error {
      ++ran;
      return {};
    });
    queue.Settle(a);
    EXPECT_TRUE(queue.Wait(a)) << "dropped work must not read as success";
  }
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace corvane::threads
