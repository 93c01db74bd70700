#include "internal/downloader/digest_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/testutil/digest.h"
#include "tests/testutil/no_threads.h"

namespace corvane::downloader {
namespace {

using testutil::Sha256;
using testutil::Sha512;

std::string Content(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Lengths around the slot and ring boundaries, fed in pieces of several
// sizes (smaller than, equal to and larger than a slot), give the digests of
// the whole content, also where no worker can be started.
TEST(DigestPipeTest, DigestsEqualThoseOfTheWholeContent) {
  constexpr size_t kSlot = DigestPipe::kSlotSize;
  constexpr size_t kRing = DigestPipe::kSlots * kSlot;
  const size_t lengths[] = {0, 1, kSlot - 1, kSlot, kSlot + 1, kRing, 3 * kRing + 12345};
  const size_t pieces[] = {1 << 15, 7, kSlot, kSlot + 3, 1 << 20};
  for (bool workers : {true, false}) {
    SCOPED_TRACE(workers ? "workers" : "no thread to be had");
    for (size_t length : lengths) {
      const std::string content = Content(length);
      for (size_t piece : pieces) {
        if (piece == 7 && length > kRing) continue;  // slow without adding anything
        DigestPipe pipe(workers ? threads::Starter(threads::StartQuiet)
                                : threads::Starter(testutil::NoThreadLeft));
        for (size_t at = 0; at < content.size(); at += piece) {
          pipe.Feed(std::string_view(content).substr(at, piece));
        }
        EXPECT_EQ(pipe.length(), static_cast<int64_t>(length));
        auto got = pipe.Finish();
        EXPECT_EQ(got["sha256"], Sha256(content)) << length << " in pieces of " << piece;
        EXPECT_EQ(got["sha512"], Sha512(content)) << length << " in pieces of " << piece;
      }
    }
  }
}

// A pipe dropped midway (a failed download) stops its workers without
// waiting for the rest; one never fed starts none. A worker left waiting would
// hang the destructor: the pipes are dropped on a thread of their own, and the
// test gives up on it after a bound far above the second or so this takes
// (sanitizers included).
TEST(DigestPipeTest, AbandonedPipeEnds) {
  auto content =
      std::make_shared<const std::string>(Content(4 * DigestPipe::kSlots * DigestPipe::kSlotSize));
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread dropper([content, ended = std::move(ended)]() mutable {
    { DigestPipe unused; }
    for (int i = 0; i < 20; ++i) {
      DigestPipe pipe;
      pipe.Feed(*content);
    }
    ended.set_value();
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    dropper.detach();  // still stuck: joining would hang the test too
    FAIL() << "a dropped pipe did not stop its workers";
  }
  // Joined, so that the thread's own state (OpenSSL's among it) is gone
  // before the leak check at exit.
  dropper.join();
}

}  // namespace
}  // namespace corvane::downloader
