// Runs the front end's configuration step in the working directory, prints the
// record and "ready", then waits for standard input to close and exits. Lets
// tests see the real standard output, standard error and exit status. With
// CONFIG_PROBE_AT_EXIT set, the very last thing it prints is how many threads
// and inotify watches the process still has as it ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/corvane/load_config.h"

namespace {

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

int InotifyWatches() {
  int n = 0;
  DIR* d = opendir("/proc/self/fdinfo");
  if (d == nullptr) return -1;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((std::string("/proc/self/fdinfo/") + e->d_name).c_str(), "r");
    if (f == nullptr) continue;
    char line[512];
    while (std::fgets(line, sizeof line, f)) n += std::strncmp(line, "inotify wd:", 11) == 0;
    std::fclose(f);
  }
  closedir(d);
  return n;
}

// Registered before the configuration step, so it runs after whatever that
// step left to run at exit.
void ReportAtExit() {
  const std::string line = "at exit: " + std::to_string(CountEntries("/proc/self/task")) +
                           " threads, " + std::to_string(InotifyWatches()) + " watches\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

int main() {
  if (std::getenv("CONFIG_PROBE_AT_EXIT") != nullptr) std::atexit(ReportAtExit);
  corvane::config::Config c = corvane::cli::loadConfig();
  std::printf("url=%s\ndir=%s\nport=%lld\nlevel=%s\nready\n", c.NotaryServerURL.c_str(),
              c.NotaryLocalDir.c_str(), static_cast<long long>(c.Port), c.LogLevel.c_str());
  std::fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
