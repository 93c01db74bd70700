// The program's entry on Windows. Every text of the program is UTF-8: the
// arguments arrive as UTF-16 and are converted here, the manifest
// (corvane.manifest) makes UTF-8 the process code page for the environment
// and the system's narrow calls, and the console is told to show UTF-8.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/corvane/cli.h"
#include "internal/strutil/wide_windows.h"
#include "pkg/proto/corvane/corvane.h"

namespace {

// The console's code page belongs to the console, not to the process: give
// the one we found back at exit.
UINT g_console_output_cp = 0;

void RestoreConsoleOutputCp() { SetConsoleOutputCP(g_console_output_cp); }

void SetUpConsole() {
  g_console_output_cp = GetConsoleOutputCP();
  if (g_console_output_cp != 0 && g_console_output_cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(RestoreConsoleOutputCp);
  }
  // The same bytes as on Linux: line ends stay "\n" instead of "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The C runtime has no line buffering (_IOLBF buffers fully), so standard
  // output is unbuffered: the program's messages, the log lines and the flag
  // parser's complaints on standard error come out at once and in order.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  SetUpConsole();
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(corvane::strutil::Narrow(wargv[i]));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The streaming service's contract is registered before anything else runs.
  corvane::proto::RegisterCorvaneDescriptor();
  // Windows has no SIGPIPE: a write to a closed pipe fails with an error,
  // which the logger reports, as on Linux once SIGPIPE is ignored.
  return corvane::cli::Main(argc, argv.data());
}
