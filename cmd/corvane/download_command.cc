#include "cmd/corvane/download_command.h"

#include <exception>
#include <memory>
#include <new>

#include "cmd/corvane/cli.h"
#include "cmd/corvane/load_config.h"
#include "internal/downloader/downloader.h"
#include "internal/downloader/progress.h"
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

namespace {

constexpr char kFailed[] = "Failed to download file. Exception: ";

// The error an exception that reached the top of the run stands for.
corvane::error ExceptionError(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return errors::E(errors::KindResourceExhausted, errors::Message{"out of memory"});
  } catch (const std::exception& e) {
    return errors::E(errors::KindInternal, errors::Message{e.what()});
  } catch (...) {
    return errors::E(errors::KindInternal, errors::Message{"unknown exception"});
  }
}

int runSteps(FlagSet& flags, DownloadFlags& values, const std::vector<std::string>& args) {
  const config::Config cfg = loadConfig();
  flags.Parse(args);
  auto log_file = initLogger(values.verbose, cfg);

  const notaryclient::TrustPinningConfig pinning =
      cfg.TrustPinning
          ? notaryclient::TrustPinningConfig::Parse(*cfg.TrustPinning, cfg.TrustPinningFolder)
          : notaryclient::TrustPinningConfig();
  auto notary_client = std::make_shared<notaryclient::NotaryClient>(
      cfg.NotaryServerURL, cfg.NotaryLocalDir, notaryclient::DefaultSeams(), pinning);
  auto verification_client = std::make_unique<verification::VerificationClient>(notary_client);
  auto download_manager = std::make_unique<downloader::DownloadManager>();
  auto cvn = service::NewCorvane(cfg.NotaryServerURL, cfg.NotaryLocalDir,
                                 std::move(verification_client), std::move(download_manager));

  validateInputs(values.gun, values.downloadPath, values.target);
  printLine(strutil::Sprintf("Starting notarization process for %s", values.target));

  // A terminal on standard error shows a progress line while the body
  // arrives, gone before anything else is printed.
  downloader::ProgressLine progress;
  if (corvane::error err = cvn->DownloadResource(values.gun, values.target, values.downloadPath,
                                                 progress.Observer())) {
    // Ends at once; the log file's writer is left as it is.
    printLine(kFailed + err.Text());
    return 2;
  }
  printLine(strutil::Sprintf("%s successfully notarized.", values.target));
  (void)log_file->Close();
  return 0;
}

}  // namespace

int runDownload(FlagSet& flags, DownloadFlags& values, const std::vector<std::string>& args) {
  // Nothing of ours throws, but the standard library does (std::bad_alloc
  // above all). Such a run ends like any other failure: unwinding to here has
  // removed the staged download, and the status is 2 rather than an abort.
  try {
    return runSteps(flags, values, args);
  } catch (...) {
    printLine(kFailed + ExceptionError(std::current_exception()).Text());
    return 2;
  }
}

}  // namespace corvane::cli
