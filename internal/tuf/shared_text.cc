#include "internal/tuf/shared_text.h"

#include <simdjson.h>

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace corvane::tuf {

std::string NewFileBuffer(size_t size) {
  std::string buffer;
  buffer.reserve(size + simdjson::SIMDJSON_PADDING);
#ifdef __linux__
  // Fresh memory costs a page fault per 4 KiB page at first touch, which on
  // a virtual machine costs more than reading a 20 MB file into it: where
  // the system offers huge pages on request, the buffer asks for them (the
  // whole 2 MiB pages inside it; a hint that changes no byte).
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (start + buffer.capacity()) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
  return buffer;
}

SharedText ShareBytes(std::string bytes) {
  if (bytes.capacity() < bytes.size() + simdjson::SIMDJSON_PADDING) {
    bytes.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
  }
  return SharedText(std::make_shared<const std::string>(std::move(bytes)));
}

SharedText ShareCopy(std::string_view bytes) {
  std::string copy = NewFileBuffer(bytes.size());
  copy.append(bytes);
  return ShareBytes(std::move(copy));
}

}  // namespace corvane::tuf
