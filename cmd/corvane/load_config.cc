#include "cmd/corvane/load_config.h"

#include <cstdio>
#include <string>

#include "internal/strutil/strutil.h"

namespace corvane::cli {

config::Config loadConfig() {
  config::ConfigLoader loader = config::NewConfigLoader(".");
  if (error err = loader.Load()) {
    // The message carries its own line feed and is printed as a line, so an
    // empty line follows it.
    std::string line = strutil::Sprintf("Error loading config: %s\n", err.Text()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputs("Using default configuration\n", stdout);
  }
  return loader.Get();
}

}  // namespace corvane::cli
