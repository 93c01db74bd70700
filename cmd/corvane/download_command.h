// The download command: its flag set and its steps.
#pragma once

#include <string>
#include <vector>

#include "cmd/corvane/flagset.h"

namespace corvane::cli {

// The values of the download command's flags.
struct DownloadFlags {
  std::string gun;
  std::string target;
  std::string downloadPath;
  bool verbose = false;
};

// Defines the four flags of the "download" set, bound to *values. A parse
// error ends the process with 2, a help request with 0.
void defineDownloadFlags(FlagSet* flags, DownloadFlags* values);

// Runs the download command on the words after the command word; returns the
// exit status. An exception that reaches it (std::bad_alloc, say) ends the
// run like any other failure: "Failed to download file. Exception: ..." and 2.
int runDownload(FlagSet& flags, DownloadFlags& values, const std::vector<std::string>& args);

}  // namespace corvane::cli
