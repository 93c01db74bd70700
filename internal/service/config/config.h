// The configuration loader: built-in defaults, the optional JSON file
// "cvn-config" in the search folder and, once that file was read, the
// environment, merged into one Config record.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::config {

// The configuration record, made once per run and never changed afterwards.
struct Config {
  std::string NotaryServerURL;
  std::string NotaryLocalDir;
  int64_t Port = 0;
  std::string LogLevel;
};

}  // namespace corvane::config
