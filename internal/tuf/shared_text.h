// Metadata bytes held by every part that reads them: a whole file as served,
// or a slice of one (the canonical "signed" text is, more often than not, the
// served text itself, and is then not copied). The buffer's padding follows
// every slice, so the JSON parser reads any of them in place.
#pragma once

#include <memory>
#include <string_view>

#include "internal/tuf/padded_buffer.h"

namespace corvane::tuf {

class SharedText {
 public:
  SharedText() = default;
  // The whole of buffer.
  explicit SharedText(std::shared_ptr<const PaddedBuffer> buffer)
      : buffer_(std::move(buffer)), text_(buffer_ ? buffer_->view() : std::string_view()) {}
  // The slice text of buffer (text must lie inside it).
  SharedText(std::shared_ptr<const PaddedBuffer> buffer, std::string_view text)
      : buffer_(std::move(buffer)), text_(text) {}

  std::string_view view() const { return text_; }
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  // How much may be read from data() on: the text, the rest of its buffer
  // and the padding.
  size_t readable() const {
    return buffer_ ? static_cast<size_t>(buffer_->data() + buffer_->size() - text_.data()) +
                         PaddedBuffer::kPadding
                   : 0;
  }
  explicit operator bool() const { return buffer_ != nullptr; }
  // The buffer the text lies in.
  const std::shared_ptr<const PaddedBuffer>& buffer() const { return buffer_; }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.text_ == b; }

 private:
  std::shared_ptr<const PaddedBuffer> buffer_;
  std::string_view text_;
};

// Shares bytes without copying them.
inline SharedText Share(PaddedBuffer bytes) {
  return SharedText(std::make_shared<const PaddedBuffer>(std::move(bytes)));
}
// A copy of bytes.
inline SharedText ShareCopy(std::string_view bytes) { return Share(PaddedBuffer(bytes)); }

}  // namespace corvane::tuf
