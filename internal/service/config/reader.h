// A small layered configuration reader: defaults, one JSON configuration file
// found in a list of search folders, and the environment, looked up in that
// order from the strongest (environment) to the weakest (defaults).
//
// Keys are paths of parts separated by "." and are matched without regard to
// case. The file layer is replaced whole, under a lock, only after new content
// parsed, so a lookup running beside a re-read sees the old or the new values.
// A Reader is a handle: copies share one state, which a running file watch
// keeps alive until StopWatches or the process's end.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/fsutil/fsutil.h"
#include "internal/service/config/value.h"

namespace corvane::config {

// The file name extensions tried, in this order, before the bare name.
inline const std::vector<std::string> kSupportedExts = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// Files larger than this are refused instead of read into memory.
inline constexpr int64_t kMaxConfigFileBytes = 64 << 20;

class Reader {
 public:
  Reader();

  // Values of the default layer. Numbers keep their type: an integer default
  // reads back as that integer.
  void SetDefault(std::string_view key, nlohmann::json value);

  // The configuration file's name without extension. Forgets a file found
  // earlier, so the next read searches again.
  void SetConfigName(std::string name);
  // The format the file is parsed as, whatever its extension; only "json" is
  // understood. With a type set, the bare name is tried after the extensions.
  void SetConfigType(std::string type);
  // Adds a search folder, made absolute against the working directory and
  // cleaned; a folder already listed is not added twice.
  void AddConfigPath(std::string_view folder);

  // Finds the file (once; later calls reuse the file found), reads and parses
  // it, and only then replaces the file layer. On failure the file layer is
  // left as it was.
  error ReadInConfig();

  // Watches the folder of the file found by ReadInConfig on a background
  // thread and re-reads the file when it is written, created, or the real path
  // behind its name changes; a removal of the file ends the watch. Returns once
  // the watch on the folder was requested. Fails only when no watch can be
  // created at all ("cannot create the configuration file watch: <reason>");
  // a folder that cannot be watched just means that no change is seen.
  error WatchConfig();

  // Ends every watch WatchConfig started in this process and returns once
  // their threads ended (one stuck in a re-read is waited for a second at
  // most). A run calls it before it exits: on Linux, a notifier still watching
  // at the process's end holds that end up by milliseconds. Windows leaves
  // its watches to the process's end.
  static void StopWatches();

  // Switches on the environment layer: the variable named by the key in
  // capitals, with an empty value counting as not set.
  void AutomaticEnv();

  // The key's value as text and as integer (see Found for the conversions);
  // "" and 0 when nothing is found.
  std::string GetString(std::string_view key) const;
  int64_t GetInt64(std::string_view key) const;

  // The value of the top-level `key` (in any case; "trust_pinning" only)
  // as the file writes it, its members' names and numbers as they stand
  // there; null when no file was read or it has no such key (or null). The
  // environment and the defaults play no part, and Get* never see it.
  std::shared_ptr<const nlohmann::json> GetFileValue(std::string_view key) const;

  // The path of the file found by the last search; empty if none.
  std::string ConfigFileUsed() const;

  // The folders searched, as the not-found error lists them.
  std::vector<std::string> ConfigPaths() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Absolute against the working directory, then lexically cleaned.
std::string AbsClean(std::string_view path);

// Writes one line to standard error with the local "YYYY/MM/DD HH:MM:SS "
// prefix, in one write so that lines of several threads do not interleave;
// control characters of the message are escaped. Uses no stdio, so that it
// stays safe while the process is exiting. The watch reports its troubles
// this way.
void WriteStderrLine(std::string_view message);

}  // namespace corvane::config
