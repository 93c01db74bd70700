#include "cmd/corvane/load_config.h"

#include <cstdlib>
#include <string>

#include "cmd/corvane/cli.h"
#include "internal/strutil/strutil.h"

namespace corvane::cli {

config::Config loadConfig() {
  config::ConfigLoader loader = config::NewConfigLoader(".");
  if (error err = loader.Load()) {
    printLine(strutil::Sprintf("Error loading config: %s", err.Text()));
    printLine("Using default configuration");
  } else if (error err = loader.Watch()) {
    // Without the watch an edited file would go unseen for the whole run.
    config::WriteStderrLine(err.Text());
    std::exit(1);
  } else {
    // However the run ends, by return or exit, the watch ends first: one
    // still open when the process ends holds that end up by milliseconds.
    std::atexit([] { config::Reader::StopWatches(); });
  }
  return loader.Get();
}

}  // namespace corvane::cli
