/*
 * Picks the command from argv and supplies the console and logger helpers that the download
 * command calls while it runs. Main stores the invocation name before anything can print, since
 * usage() reads it from a variable shared by the whole file. It then binds the flags to a local
 * struct and passes both to runDownload, which parses the words, sets up the logger and only then
 * checks the required values. Some helpers end the process themselves, so their callers get no
 * error to handle.
 */
#include "cmd/corvane/cli.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cmd/corvane/download_command.h"
#include "cmd/corvane/flagset.h"
#include "internal/logutils/logger.h"
#include "internal/strutil/strutil.h"

namespace corvane::cli {
namespace {

std::string g_invocation = "corvane";

}  // namespace

void printLine(std::string_view text) {
  const std::string line = strutil::EscapeControls(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void setInvocationName(std::string name) { g_invocation = std::move(name); }

void usage() {
  const std::string text = strutil::EscapeControls(
      strutil::Sprintf("usage:\n\t- %s download -download-path={download-path} -gun={notary-gun} "
                       "-target={target-file-name} -verbose[optional]\n\t- %s version\n",
                       g_invocation, g_invocation));
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void notifyWrongParam(std::string_view name) {
  printLine(strutil::Sprintf("\nExpected a value to be provided for parameter: -%s\n", name));
}

void validateInputs(const std::string& gun, const std::string& downloadPath,
                    const std::string& target) {
  const char* missing = nullptr;
  if (gun.empty()) {
    missing = "gun";
  } else if (target.empty()) {
    missing = "target";
  } else if (downloadPath.empty()) {
    missing = "download-path";
  }
  if (!missing) return;
  notifyWrongParam(missing);
  usage();
  std::exit(2);
}

bool levelFromConfig(bool verbose, std::string_view configured, log::Level* level) {
  // Verbose wins before the configured text is even parsed, so a bad log level in the
  // configuration does not stop a -verbose run.
  if (verbose) {
    *level = log::Level::kDebug;
    return true;
  }
  return log::ParseLevel(configured, level);
}

std::shared_ptr<logutils::RotatingFileWriter> initLogger(bool verbose,
                                                         const config::Config& config) {
  // Holds no value until levelFromConfig returns true; the exit on false keeps it from being read
  // unset.
  log::Level level;
  if (!levelFromConfig(verbose, config.LogLevel, &level)) {
    printLine("Failed to read log level setting");
    std::exit(2);
  }
  std::string tracking_id;
  // The logger is not installed yet, so a failure here is written straight to standard error.
  if (error err = logutils::NewTrackingId(&tracking_id)) {
    const std::string line =
        "Failed to create tracking id: " + strutil::EscapeControls(err.Text()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::exit(2);
  }
  auto file = logutils::SetupLogFile();
  log::SetLogger(logutils::NewLogger(file, level, std::move(tracking_id)));
  return file;
}

int Main(int argc, char** argv) {
  setInvocationName(argc > 0 && argv[0] ? argv[0] : "corvane");

  FlagSet flags("download", ErrorHandling::kExitOnError);
  DownloadFlags values;
  defineDownloadFlags(&flags, &values);

  if (argc < 2) {
    printLine("\nPlease pass in a valid command\n");
    usage();
    return 2;
  }
  const std::string command = argv[1];
  if (command == "version") {
    printLine(kVersion);
    return 0;
  }
  if (command == "download") {
    // With just "download" typed, argc is 2 and the range is empty: parsing succeeds and
    // validateInputs later complains about -gun.
    return runDownload(flags, values, std::vector<std::string>(argv + 2, argv + argc));
  }
  printLine(strutil::Sprintf("invalid command %s", command));
  usage();
  return 2;
}

}  // namespace corvane::cli
