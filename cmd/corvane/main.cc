#include <cstdio>

#include "cmd/corvane/cli.h"
#include "pkg/proto/corvane/corvane.h"

int main(int argc, char** argv) {
  // Line by line, so that the program's messages, the log lines and the flag
  // parser's complaints on standard error keep their order on a terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The streaming service's contract is registered before anything else runs.
  corvane::proto::RegisterCorvaneDescriptor();
  return corvane::cli::Main(argc, argv);
}
