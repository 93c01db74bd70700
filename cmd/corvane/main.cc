#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cmd/corvane/cli.h"
#include "pkg/proto/corvane/corvane.h"

namespace {

// The trust data of a large repository becomes millions of small heap blocks
// (a 20 MB targets file is a tree of over 100 MB). On 4 KiB pages that is one
// page fault per 4 KiB, a third of such a run. The heap is therefore grown
// once, ahead of need, and that stretch is asked to be backed by huge pages;
// nothing of it is resident until touched. Freed memory is kept rather than
// handed back: the process is short-lived, and a heap handed back and grown
// again would lose the advice.
void PrepareHeap() {
  constexpr size_t kHugePage = size_t{2} << 20;
  constexpr size_t kReserve = size_t{256} << 20;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, static_cast<int>(kReserve));
  const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* volatile grow = std::malloc(kHugePage);  // volatile: not elided
  const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  std::free(grow);
  // Later growth pads as usual: a reservation refused (a low address-space
  // limit) must not make every later growth ask for as much again.
  mallopt(M_TOP_PAD, 128 << 10);
  const uintptr_t start = (before + kHugePage - 1) & ~(kHugePage - 1);
  if (after > start) madvise(reinterpret_cast<void*>(start), after - start, MADV_HUGEPAGE);
}

}  // namespace

int main(int argc, char** argv) {
  PrepareHeap();
  // Line by line, so that the program's messages, the log lines and the flag
  // parser's complaints on standard error keep their order on a terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The streaming service's contract is registered before anything else runs.
  corvane::proto::RegisterCorvaneDescriptor();
  return corvane::cli::Main(argc, argv);
}
