#include "internal/tuf/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/fsutil/fsutil.h"
#include "internal/strutil/strutil.h"
#include "internal/tuf/metadata.h"

namespace corvane::tuf {
namespace {

// Whether name, split at "/", has no "." or ".." part and no NUL, and does
// not start at the file system root.
bool StaysInside(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view seg(name.data() + start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

corvane::error MetadataCache::Open(const std::string& trust_dir, const std::string& gun,
                                   MetadataCache* out) {
  if (!StaysInside(gun)) {
    return corvane::error::Plain(
        strutil::Sprintf("invalid repository name %q: not usable as a cache path", gun));
  }
  std::string private_dir = trust_dir + "/private";
  if (fsutil::MkdirAll(private_dir, 0700)) {
    return corvane::error::Plain(
        strutil::Sprintf("failed to create private key store in directory: %s", trust_dir));
  }
  std::string repo_dir = trust_dir + "/tuf/" + gun;
  if (auto err = fsutil::MkdirAll(repo_dir + "/metadata", 0700)) return err;
  if (auto err = fsutil::MkdirAll(repo_dir + "/changelist", 0700)) return err;
  out->metadata_dir_ = repo_dir + "/metadata";
  return {};
}

std::optional<std::string> MetadataCache::Read(const std::string& role, int64_t max_bytes,
                                               corvane::error* err) const {
  if (!StaysInside(role)) return std::nullopt;
  std::string path = metadata_dir_ + "/" + role + ".json";
  auto fail = [&](std::string_view op, int errnum) -> std::optional<std::string> {
    if (err != nullptr) *err = fsutil::PathError(op, path, errnum);
    return std::nullopt;
  };
  // Non-blocking, so that a FIFO planted under the name cannot stall the run.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail("open", errno);
  }
  struct stat st;
  std::optional<std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = fail("stat", errno);
  } else if (!S_ISREG(st.st_mode)) {
    result = fail("read", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  } else if (st.st_size > max_bytes) {
    result = fail("read", EFBIG);
  } else {
    // With room for the JSON parser's padding, so it reads the bytes in place.
    std::string data;
    data.reserve(PaddedCapacity(static_cast<size_t>(st.st_size)));
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    int read_errno = 0;
    while (done < data.size()) {
      ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A file cut short under us reads as an unexpected end.
        read_errno = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    result =
        read_errno == 0 ? std::optional<std::string>(std::move(data)) : fail("read", read_errno);
  }
  ::close(fd);
  return result;
}

corvane::error MetadataCache::Write(const std::string& role, const std::string& bytes) const {
  if (!StaysInside(role)) {
    return corvane::error::Plain(strutil::Sprintf("invalid role name %q", role));
  }
  std::string path = metadata_dir_ + "/" + role + ".json";
  std::string dir = Dirname(path);
  if (auto err = fsutil::MkdirAll(dir, 0700)) return err;
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fsutil::PathError("write", path, errno);
  // The top-level roles are flushed to disk: root anchors all trust and the
  // others carry the versions that guard against rollback. A delegated role
  // is not: a repository may have thousands (a flush each made a cold run of
  // 1,000 roles several times slower), each is read back only when its bytes
  // match the checksums the snapshot lists, and one lost in a crash is simply
  // fetched again.
  const bool durable = role.find('/') == std::string::npos;
  const int write_err = fsutil::WriteAll(fd, bytes);
  bool ok = write_err == 0 && (!durable || ::fsync(fd) == 0);
  int err = write_err != 0 ? write_err : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fsutil::PathError("write", path, err);
  }
  if (!durable) return {};
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace corvane::tuf
