// The platform-neutral half of fsutil: the wording of failures, and what a
// File reads and writes on top of the platform's calls.
#include "internal/fsutil/fsutil.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace corvane::fsutil {

std::string SystemReason(int errnum) {
  std::string s = SystemText(errnum);
  // A capital second letter marks an acronym, which keeps its case; "No such file" becomes "no
  // such file".
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

corvane::error PathError(std::string_view op, const std::string& path, int errnum) {
  return PathError(op, path, SystemReason(errnum));
}

corvane::error PathError(std::string_view op, const std::string& path, const std::error_code& err) {
  return PathError(op, path, Reason(err));
}

corvane::error PathError(std::string_view op, const std::string& path, std::string_view reason) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return corvane::error::Plain(std::move(text));
}

std::error_code LastErrno() { return std::error_code(errno, std::generic_category()); }

File& File::operator=(File&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and leave the File empty.
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

// Leaving -1 behind keeps this File's destructor from closing a descriptor that now belongs to the
// caller.
int File::Release() { return std::exchange(fd_, -1); }

std::error_code File::ReadFull(char* buf, size_t n) const {
  std::error_code err;
  for (size_t done = 0; done < n;) {
    // A read may return less than asked, so each round continues at `done`. With n == 0 nothing is
    // read and the call succeeds.
    const int64_t got = ReadSome(buf + done, n - done, &err);
    if (got < 0) return err;
    // A file cut short under us reads as an unexpected end.
    if (got == 0) return std::error_code(EIO, std::generic_category());
    done += static_cast<size_t>(got);
  }
  return {};
}

std::error_code File::ReadAll(std::string* out, int64_t max_bytes) const {
  std::error_code err;
  char buf[64 * 1024];
  for (int64_t n; (n = ReadSome(buf, sizeof buf, &err)) > 0;) {
    // Checked before the append, so *out never exceeds the limit. What *out held on entry counts
    // too; a file that fills it to exactly max_bytes passes, because the next read returns 0.
    if (static_cast<int64_t>(out->size()) + n > max_bytes) {
      return std::error_code(EFBIG, std::generic_category());
    }
    out->append(buf, static_cast<size_t>(n));
  }
  // Still empty when the loop stopped at the end of the file; ReadSome set it when the loop
  // stopped on -1.
  return err;
}

std::error_code File::WriteAll(std::string_view data, size_t* written) const {
  return fsutil::WriteAll(fd_, data, written);
}

std::error_code ReadFileContents(const std::string& path, int64_t max_bytes, std::string* out) {
  std::error_code err;
  const File file = OpenRegular(path, O_RDONLY, 0, &err);
  if (!file.is_open()) return err;
  // Cleared only after the open succeeded: a failed open leaves the caller's old content in place.
  out->clear();
  return file.ReadAll(out, max_bytes);
}

std::error_code NotRegularFile() {
  // No errno value says it, on any platform.
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "file kind"; }
    std::string message(int) const override { return "not a regular file"; }
  };
  // Error codes keep a pointer to their category and compare it by address, so one static object
  // must serve all calls.
  static const Category category;
  // The value must not be 0, which would make the code test as success.
  return std::error_code(1, category);
}

}  // namespace corvane::fsutil
