#include "cmd/corvane/load_config.h"

#include <cstdio>
#include <cstdlib>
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
  } else if (error err = loader.Watch()) {
    // Without the watch an edited file would go unseen for the whole run.
    config::WriteStderrLine(err.Text());
    std::exit(1);
  }
  return loader.Get();
}

}  // namespace corvane::cli
