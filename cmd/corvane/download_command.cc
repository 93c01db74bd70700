#include "cmd/corvane/download_command.h"

#include <cstdio>

#include "cmd/corvane/cli.h"
#include "cmd/corvane/load_config.h"
#include "internal/service/config/config.h"

namespace corvane::cli {

void defineDownloadFlags(FlagSet* flags, DownloadFlags* values) {
  flags->StringVar(&values->gun, "gun", "", "The notary GUN to retrieve the metadata from.");
  flags->StringVar(&values->target, "target", "", "The target file to retrieve metadata for.");
  flags->StringVar(&values->downloadPath, "download-path", "",
                   "The path to the local folder to store the file.");
  flags->BoolVar(&values->verbose, "verbose", false,
                 "Sets logging level to debug for detailed information on notarization process.");
}

int runDownload(FlagSet& flags, DownloadFlags& values, const std::vector<std::string>& args) {
  const config::Config cfg = loadConfig();
  flags.Parse(args);
  auto log_file = initLogger(values.verbose, cfg);
  validateInputs(values.gun, values.downloadPath, values.target);
  std::printf("Starting notarization process for %s\n", values.target.c_str());
  std::fflush(stdout);
  (void)log_file->Close();
  return 0;
}

}  // namespace corvane::cli
