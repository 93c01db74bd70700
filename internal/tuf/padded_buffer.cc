#include "internal/tuf/padded_buffer.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

#include "internal/tuf/huge_pages.h"

namespace corvane::tuf {

static_assert(PaddedBuffer::kPadding >= simdjson::SIMDJSON_PADDING);

namespace {
// What an empty buffer that was never given room reads as.
constexpr char kNoBytes[PaddedBuffer::kPadding] = {};
}  // namespace

PaddedBuffer::PaddedBuffer(std::string_view bytes) {
  Reserve(bytes.size());
  Append(bytes);
}

const char* PaddedBuffer::data() const { return bytes_ ? bytes_.get() : kNoBytes; }

void PaddedBuffer::Reserve(size_t capacity) {
  if (!bytes_ || capacity > capacity_) Reallocate(capacity);
}

void PaddedBuffer::Grow(size_t more) { Reallocate(std::max(size_ + more, 2 * capacity_)); }

void PaddedBuffer::Resize(size_t n) {
  if (n > size_) Reserve(n);
  size_ = n;
}

void PaddedBuffer::Reallocate(size_t capacity) {
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity + kPadding);
  // Fresh memory costs a page fault per 4 KiB page at first touch, which on
  // a virtual machine costs more than reading a 20 MB file into it.
  AdviseHugePages(bytes.get(), capacity + kPadding);
  if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
  std::memset(bytes.get() + capacity, 0, kPadding);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

}  // namespace corvane::tuf
