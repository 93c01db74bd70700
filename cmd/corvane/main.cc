#include <csignal>
#include <cstdio>

#include "cmd/corvane/cli.h"
#include "pkg/proto/corvane/corvane.h"

int main(int argc, char** argv) {
  // Line by line, so that the program's messages, the log lines and the flag
  // parser's complaints on standard error keep their order on a terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The streaming service's contract is registered before anything else runs.
  corvane::proto::RegisterCorvaneDescriptor();
  // A reader that went away (a closed pipe, a dropped ssh session) makes our
  // writes fail instead of killing the run: the logger reports the failure on
  // standard error and the download still ends as it would have.
  std::signal(SIGPIPE, SIG_IGN);
  return corvane::cli::Main(argc, argv);
}
