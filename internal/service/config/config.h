// The configuration loader: built-in defaults, the optional JSON file
// "cvn-config" in the search folder and, once that file was read, the
// environment, merged into one Config record.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "internal/Errors/errors.h"
#include "internal/service/config/reader.h"

namespace corvane::config {

// The configuration record, made once per run and never changed afterwards.
struct Config {
  std::string NotaryServerURL;
  std::string NotaryLocalDir;
  int64_t Port = 0;
  std::string LogLevel;
  // The file's "trust_pinning" value as written there (never from the
  // environment), and the folder its relative paths count from: the
  // configuration file's. Nothing when the file has none.
  std::shared_ptr<const nlohmann::json> TrustPinning;
  std::string TrustPinningFolder;
};

// Defaults of the four keys.
inline constexpr char kDefaultNotaryServerURL[] = "https://notary-server:4443";
inline constexpr char kDefaultNotaryLocalDir[] = ".trust";
inline constexpr int64_t kDefaultPort = 4443;
inline constexpr char kDefaultLogLevel[] = "Debug";

// Anything that hands out the configuration record.
class configurator {
 public:
  virtual ~configurator() = default;
  virtual Config Get() const = 0;
};

// Loads the configuration from defaults, the file "cvn-config" (any of the
// supported extensions, then the bare name; always parsed as JSON) in one
// search folder, and the environment (NOTARY_SERVER_URL, NOTARY_LOCAL_DIR,
// PORT, LOG_LEVEL), which counts only when the file was read.
//
// Load, Watch and Get belong to one thread. After a successful Load, Watch
// starts a background watch that re-reads the file when it changes; that only
// changes the reader's file layer, never a Config already returned.
class ConfigLoader : public configurator {
 public:
  explicit ConfigLoader(std::string path);
  // The reader belongs to this loader alone, so a loader is not copied.
  ConfigLoader(const ConfigLoader&) = delete;
  ConfigLoader& operator=(const ConfigLoader&) = delete;

  // Installs the defaults, reads the file and, if that succeeded, switches on
  // the environment. On error the defaults alone apply; the error is an Error
  // with the operation "internal.agent.config.loadFromFile", kind internal
  // error and the message "Failed to load config file", wrapping the reader's
  // error.
  error Load();

  // Starts the watch of the file a successful Load read (nothing after a
  // failed one). Fails only when no watch can be created at all (see
  // Reader::WatchConfig); whether the run goes on is the caller's decision.
  error Watch();

  // A new record with the four values looked up now, and the file's
  // trust_pinning section.
  Config Get() const override;

 private:
  error loadFromFile();

  std::string path_;  // the search folder
  bool loaded_ = false;
  Reader v_;  // this loader's own reader, shared with no one else
};

// A loader with a fresh reader that searches the folder path.
ConfigLoader NewConfigLoader(std::string path);

}  // namespace corvane::config
