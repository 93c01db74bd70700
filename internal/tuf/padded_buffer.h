// Bytes with room after them that the JSON parser may read past their end,
// in one allocation the buffer owns: the parser then reads the bytes, and
// any slice of them, where they lie. Fresh buffers of several MiB are backed
// by huge pages where the system gives them on request.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace corvane::tuf {

class PaddedBuffer {
 public:
  // Readable bytes after size() (not necessarily zero), whatever the size;
  // at least what simdjson reads past a document's end.
  static constexpr size_t kPadding = 64;

  PaddedBuffer() = default;
  // A copy of bytes.
  explicit PaddedBuffer(std::string_view bytes);
  // The one moved from is left empty.
  PaddedBuffer(PaddedBuffer&& other) noexcept { *this = std::move(other); }
  PaddedBuffer& operator=(PaddedBuffer&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  // Room for capacity bytes before the next allocation.
  void Reserve(size_t capacity);
  void Append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!bytes_ || bytes.size() > capacity_ - size_) Grow(bytes.size());
    std::memcpy(bytes_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void Append(char c) { Append(std::string_view(&c, 1)); }
  // Drops the bytes past n, or adds n - size() bytes of no set value, to be
  // written through mutable_data().
  void Resize(size_t n);
  char* mutable_data() { return bytes_.get(); }

  // Never null: an empty buffer has its padding too.
  const char* data() const;
  size_t size() const { return size_; }
  std::string_view view() const { return std::string_view(data(), size_); }

 private:
  // Room for more bytes after size(): at least twice the capacity.
  void Grow(size_t more);
  void Reallocate(size_t capacity);

  std::unique_ptr<char[]> bytes_;  // capacity_ + kPadding bytes
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace corvane::tuf
