// The on-disk cache of one repository's metadata below the trust directory.
//
// Layout: <trust dir>/tuf/<gun>/metadata/<role>.json holds the exact bytes
// last served and verified for each role (a "/" in the GUN or in a delegated
// role's name nests directories); <trust dir>/tuf/<gun>/changelist is kept
// for pending changes and <trust dir>/private is the (unused) private-key
// area. Files are replaced atomically (fsutil::ReplaceFileContents): a new file in
// the same directory, nameless on Linux until it is moved over the old one,
// so a concurrent run never reads a torn file and an interrupted one leaves
// no temporary file. Every file is flushed to disk before the move and its
// folder after it. Opening removes temporary files that runs killed outright
// left behind where the file system has no unnamed files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/tuf/padded_buffer.h"

namespace corvane::tuf {

class MetadataCache {
 public:
  // Creates the directories (mode 0700). Fails on a GUN that is empty or
  // would climb out of the trust directory, with "failed to create private
  // key store in directory: %s" when the key area cannot be made, else with
  // the system's error for the directory.
  static corvane::error Open(const std::string& trust_dir, const std::string& gun,
                             MetadataCache* out);
  // Whether a root of gun is cached below trust_dir, without creating
  // anything: a guess for the transport, never a verdict.
  static bool HasRoot(const std::string& trust_dir, const std::string& gun);

  // The cached bytes of role, or nothing when absent. A file that is there
  // but cannot be read, or is larger than max_bytes, also gives nothing, and
  // an error in *err: a cache that cannot be read is never taken for an
  // empty one.
  std::optional<PaddedBuffer> Read(const std::string& role, int64_t max_bytes,
                                   corvane::error* err = nullptr) const;
  // Replaces the cached bytes of role atomically and durably.
  corvane::error Write(const std::string& role, std::string_view bytes) const;
  // Write for several roles at once, their files flushed together
  // (fsutil::ReplaceFilesContents); one result per role, in order. The same
  // role twice: the later bytes stay.
  std::vector<corvane::error> WriteAll(
      const std::vector<std::pair<std::string, std::string_view>>& roles) const;

  // <trust dir>/tuf/<gun>: everything kept for the repository.
  const std::string& repo_dir() const { return repo_dir_; }
  const std::string& metadata_dir() const { return metadata_dir_; }

 private:
  std::string repo_dir_;
  std::string metadata_dir_;
};

}  // namespace corvane::tuf
