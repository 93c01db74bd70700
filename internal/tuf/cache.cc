#include "internal/tuf/cache.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "internal/fsutil/fsutil.h"
#include "internal/strutil/strutil.h"

namespace corvane::tuf {
namespace {

// Whether name, split at the platform's separators, has no "." or ".." part
// and no NUL, and does not start at the file system root.
bool StaysInside(const std::string& name) {
  if (name.empty() || fsutil::IsSeparator(name[0]) || name.find('\0') != std::string::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !fsutil::IsSeparator(name[end])) ++end;
    std::string_view seg(name.data() + start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string Dirname(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && !fsutil::IsSeparator(path[end - 1])) --end;
  return end == 0 ? "." : path.substr(0, end - 1);
}

// Where a repository's cache lies below the trust directory.
std::string RepoDir(const std::string& trust_dir, const std::string& gun) {
  return trust_dir + "/tuf/" + gun;
}

}  // namespace

bool MetadataCache::HasRoot(const std::string& trust_dir, const std::string& gun) {
  fsutil::FileInfo info;
  return StaysInside(gun) && !fsutil::Stat(RepoDir(trust_dir, gun) + "/metadata/root.json", &info);
}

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
  std::string repo_dir = RepoDir(trust_dir, gun);
  if (auto err = fsutil::MkdirAll(repo_dir + "/metadata", 0700)) return err;
  if (auto err = fsutil::MkdirAll(repo_dir + "/changelist", 0700)) return err;
  out->repo_dir_ = repo_dir;
  out->metadata_dir_ = repo_dir + "/metadata";
  // Temporary files of runs killed while they wrote here; only a file system
  // without unnamed files can hold any, and listing every folder of a large
  // cache costs each run.
  if (!fsutil::HoldsUnnamedFiles(out->metadata_dir_)) {
    fsutil::SweepReplaceLeftovers(out->metadata_dir_);
  }
  return {};
}

std::optional<PaddedBuffer> MetadataCache::Read(const std::string& role, int64_t max_bytes,
                                                corvane::error* err) const {
  if (!StaysInside(role)) return std::nullopt;
  std::string path = metadata_dir_ + "/" + role + ".json";
  auto fail = [&](std::string_view op, std::error_code reason) -> std::optional<PaddedBuffer> {
    if (err != nullptr) *err = fsutil::PathError(op, path, reason);
    return std::nullopt;
  };
  const auto errno_code = [](int e) { return std::error_code(e, std::generic_category()); };
  // Non-blocking, so that a FIFO planted under the name cannot stall the run.
  std::error_code open_err;
  const fsutil::File file = fsutil::Open(path, O_RDONLY | fsutil::kOpenNonBlocking, 0, &open_err);
  if (!file.is_open()) {
    if (fsutil::IsNotExist(open_err)) return std::nullopt;
    return fail("open", open_err);
  }
  fsutil::FileInfo st;
  if (std::error_code stat_err = file.Stat(&st)) return fail("stat", stat_err);
  if (!st.regular) return fail("read", errno_code(st.directory ? EISDIR : EINVAL));
  if (st.size > max_bytes) return fail("read", errno_code(EFBIG));
  PaddedBuffer data;
  data.Resize(static_cast<size_t>(st.size));
  if (std::error_code read_err = file.ReadFull(data.mutable_data(), data.size())) {
    return fail("read", read_err);
  }
  return data;
}

corvane::error MetadataCache::Write(const std::string& role, std::string_view bytes) const {
  return WriteAll({{role, bytes}}).front();
}

std::vector<corvane::error> MetadataCache::WriteAll(
    const std::vector<std::pair<std::string, std::string_view>>& roles) const {
  std::vector<corvane::error> errs(roles.size());
  std::vector<fsutil::FileReplacement> files;
  std::vector<size_t> file_role;  // the role of each file
  for (size_t i = 0; i < roles.size(); ++i) {
    const auto& [role, bytes] = roles[i];
    if (!StaysInside(role)) {
      errs[i] = corvane::error::Plain(strutil::Sprintf("invalid role name %q", role));
      continue;
    }
    std::string path = metadata_dir_ + "/" + role + ".json";
    if (auto err = fsutil::MkdirAll(Dirname(path), 0700)) {
      errs[i] = std::move(err);
      continue;
    }
    files.push_back({std::move(path), bytes});
    file_role.push_back(i);
  }
  // Flushed before the move, so that a crash cannot leave the new name on a
  // file whose bytes never reached the disk, and nameless until then, so
  // that an interrupted run leaves no temporary file. The cache writer's
  // thread brings what queued up while it wrote the last ones.
  const std::vector<std::error_code> results = fsutil::ReplaceFilesContents(files);
  for (size_t f = 0; f < files.size(); ++f) {
    if (results[f]) errs[file_role[f]] = fsutil::PathError("write", files[f].path, results[f]);
  }
  return errs;
}

}  // namespace corvane::tuf
