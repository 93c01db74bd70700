#include "cmd/corvane/download_command.h"

#include <memory>

#include "cmd/corvane/cli.h"
#include "cmd/corvane/load_config.h"
#include "internal/downloader/downloader.h"
#include "internal/notaryclient/notaryclient.h"
#include "internal/service/config/config.h"
#include "internal/service/cvn-notary-service/cvn_service.h"
#include "internal/strutil/strutil.h"
#include "internal/verification-client/verification_client.h"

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

  auto notary_client =
      std::make_shared<notaryclient::NotaryClient>(cfg.NotaryServerURL, cfg.NotaryLocalDir);
  auto verification_client = std::make_unique<verification::VerificationClient>(notary_client);
  auto download_manager = std::make_unique<downloader::DownloadManager>();
  auto cvn = service::NewCorvane(cfg.NotaryServerURL, cfg.NotaryLocalDir,
                                 std::move(verification_client), std::move(download_manager));

  validateInputs(values.gun, values.downloadPath, values.target);
  printLine(strutil::Sprintf("Starting notarization process for %s", values.target));

  if (corvane::error err = cvn->DownloadResource(values.gun, values.target, values.downloadPath)) {
    // Ends at once; the log file's writer is left as it is.
    printLine("Failed to download file. Exception: " + err.Text());
    return 2;
  }
  printLine(strutil::Sprintf("%s successfully notarized.", values.target));
  (void)log_file->Close();
  return 0;
}

}  // namespace corvane::cli
