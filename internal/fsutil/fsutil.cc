// The platform-neutral half of fsutil: the wording of failures.
#include "internal/fsutil/fsutil.h"

#include <fcntl.h>

#include <cerrno>

namespace corvane::fsutil {

std::string SystemReason(int errnum) {
  std::string s = SystemText(errnum);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

corvane::error PathError(std::string_view op, const std::string& path, int errnum) {
  return PathError(op, path, SystemReason(errnum));
}

corvane::error PathError(std::string_view op, const std::string& path,
                         const std::error_code& err) {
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

std::error_code ReadFileContents(const std::string& path, int64_t max_bytes, std::string* out) {
  std::error_code err;
  const int fd = OpenRegular(path, O_RDONLY, 0, &err);
  if (fd < 0) return err;
  out->clear();
  char buf[64 * 1024];
  for (int64_t n; (n = ReadSome(fd, buf, sizeof buf, &err)) > 0;) {
    if (static_cast<int64_t>(out->size()) + n > max_bytes) {
      err = std::error_code(EFBIG, std::generic_category());
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  (void)Close(fd);
  return err;
}

std::error_code NotRegularFile() {
  // No errno value says it, on any platform.
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "file kind"; }
    std::string message(int) const override { return "not a regular file"; }
  };
  static const Category category;
  return std::error_code(1, category);
}

}  // namespace corvane::fsutil
