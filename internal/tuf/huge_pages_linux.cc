/*
 * Rounds the start up and the end down to 2 MiB, so memory outside the range is never advised, and
 * ignores madvise's result.
 */
#include <sys/mman.h>

#include <cstdint>

#include "internal/tuf/huge_pages.h"

namespace corvane::tuf {

void AdviseHugePages(void* start, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace corvane::tuf
