// The command-line front end: dispatch on the command word, the program's
// usage and version texts, the check of the download command's required
// flags, and the set-up of the process-wide logger.
//
// Every message of the program's own goes to standard output as a line; the
// flag parser's complaints and usage go to standard error. Failures end the
// process with status 2. Whatever reaches the console has its control
// characters escaped (strutil::EscapeControls): names and error texts come
// from the command line and from servers, and must not drive the terminal.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/log/log.h"
#include "internal/logutils/rotating_file.h"
#include "internal/service/config/config.h"

namespace corvane::cli {

inline constexpr char kVersion[] = "v0.3.0-630cfe9-SNAPSHOT";

// Runs one invocation and returns its exit status (some failures exit at once).
int Main(int argc, char** argv);

// The name the program was invoked by, exactly as typed; used by usage().
void setInvocationName(std::string name);

// Prints text, its control characters escaped, and a line end on standard
// output, and flushes it.
void printLine(std::string_view text);

// Writes the usage text, with the invocation name twice, to standard output.
void usage();

// Returns only if gun, downloadPath and target are all non-empty. Otherwise
// complains about the first empty one (in the order gun, target,
// download-path), prints the usage and ends the process with status 2.
void validateInputs(const std::string& gun, const std::string& downloadPath,
                    const std::string& target);

// Prints "\nExpected a value to be provided for parameter: -<name>\n" as a line.
void notifyWrongParam(std::string_view name);

// The logger's threshold: debug when verbose, else the configured text
// (any case; "warn" and "warning" alike). False when that text is not a level.
bool levelFromConfig(bool verbose, std::string_view configured, log::Level* level);

// Installs the process-wide logger for this run: level from verbose and
// config.LogLevel, a new tracking id, JSON lines to ./cvn-cli.log and standard
// output. Returns the log file's writer, which the caller closes at a
// successful end. An unaccepted level prints "Failed to read log level
// setting" and ends the process with status 2 before anything is created.
std::shared_ptr<logutils::RotatingFileWriter> initLogger(bool verbose,
                                                         const config::Config& config);

}  // namespace corvane::cli
