/*
 * Merges defaults, one JSON file and the environment into a Config by driving the Reader v_. Load
 * comes first: the flag loaded_ is set only after the file was read, and Watch does nothing
 * without it. Get looks the values up afresh, so a record made after a re-read can differ from an
 * earlier one.
 */
#include "internal/service/config/config.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "internal/fsutil/fsutil.h"

namespace corvane::config {

ConfigLoader::ConfigLoader(std::string path) : path_(std::move(path)) {}

ConfigLoader NewConfigLoader(std::string path) { return ConfigLoader(std::move(path)); }

error ConfigLoader::Load() {
  v_.SetDefault("notary_server_url", kDefaultNotaryServerURL);
  v_.SetDefault("notary_local_dir", kDefaultNotaryLocalDir);
  v_.SetDefault("port", kDefaultPort);
  v_.SetDefault("log_level", kDefaultLogLevel);

  if (error err = loadFromFile()) return err;
  loaded_ = true;
  // Not reached when the read failed: a PORT in the environment then has no effect and Get returns
  // 4443.
  v_.AutomaticEnv();
  return {};
}

error ConfigLoader::Watch() {
  if (!loaded_) return {};
  return v_.WatchConfig();
}

error ConfigLoader::loadFromFile() {
  v_.SetConfigName("cvn-config");
  v_.SetConfigType("json");
  v_.AddConfigPath(path_);
  if (error err = v_.ReadInConfig()) {
    return errors::E(errors::Op{"internal.agent.config.loadFromFile"}, errors::KindInternal,
                     errors::Message{"Failed to load config file"}, err);
  }
  return {};
}

Config ConfigLoader::Get() const {
  Config c;
  c.NotaryServerURL = v_.GetString("notary_server_url");
  c.NotaryLocalDir = v_.GetString("notary_local_dir");
  c.Port = v_.GetInt64("port");
  c.LogLevel = v_.GetString("log_level");
  c.TrustPinning = v_.GetFileValue("trust_pinning");
  // A file /etc/app/cvn-config.json gives the folder /etc/app.
  if (c.TrustPinning) c.TrustPinningFolder = fsutil::DirName(v_.ConfigFileUsed());
  return c;
}

}  // namespace corvane::config
