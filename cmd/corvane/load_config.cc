#include "cmd/corvane/load_config.h"

#include <cstdio>
#include <string>

#include "internal/strutil/strutil.h"

namespace corvane::cli {

config::Config loadConfig() {
  config::ConfigLoader loader = config::NewConfigLoader(".");
  if (error err = loader.Load()) {
    // The first message brings its own line end; the second is a line.
    const std::string text =
        strutil::EscapeControls(strutil::Sprintf("Error loading config: %s\n", err.Text()) +
                                "Using default configuration\n");
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return loader.Get();
}

}  // namespace corvane::cli
