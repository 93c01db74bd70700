// Runs the front end's configuration step in the working directory, prints the
// record and "ready", then waits for standard input to close and exits. Lets
// tests see the real standard output, standard error and exit status.
#include <unistd.h>

#include <cstdio>

#include "cmd/corvane/load_config.h"

int main() {
  corvane::config::Config c = corvane::cli::loadConfig();
  std::printf("url=%s\ndir=%s\nport=%lld\nlevel=%s\nready\n", c.NotaryServerURL.c_str(),
              c.NotaryLocalDir.c_str(), static_cast<long long>(c.Port), c.LogLevel.c_str());
  std::fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
