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
    const std::string text =
        strutil::EscapeControls(strutil::Sprintf("Error loading config: %s\n", err.Text()) +
                                "\nUsing default configuration\n");
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return loader.Get();
}

}  // namespace corvane::cli
