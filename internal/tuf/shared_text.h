// Metadata bytes held by every part that reads them: a whole file as served,
// or a slice of one (the canonical "signed" text is, more often than not, the
// served text itself, and is then not copied).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace corvane::tuf {

class SharedText {
 public:
  SharedText() = default;
  // The whole of buffer.
  explicit SharedText(std::shared_ptr<const std::string> buffer)
      : buffer_(std::move(buffer)),
        text_(buffer_ ? std::string_view(*buffer_) : std::string_view()) {}
  // The slice text of buffer (text must lie inside it).
  SharedText(std::shared_ptr<const std::string> buffer, std::string_view text)
      : buffer_(std::move(buffer)), text_(text) {}

  std::string_view view() const { return text_; }
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  explicit operator bool() const { return buffer_ != nullptr; }
  // The buffer the text lies in.
  const std::shared_ptr<const std::string>& buffer() const { return buffer_; }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.text_ == b; }

 private:
  std::shared_ptr<const std::string> buffer_;
  std::string_view text_;
};

// An empty buffer with room for a file of size bytes and the JSON parser's
// padding after them, so that the parser reads the file in place.
std::string NewFileBuffer(size_t size);

// Shares bytes without copying them, with room left after them for the JSON
// parser's padding (made when missing, which copies once).
SharedText ShareBytes(std::string bytes);
// A copy of bytes, with that room.
SharedText ShareCopy(std::string_view bytes);

}  // namespace corvane::tuf
