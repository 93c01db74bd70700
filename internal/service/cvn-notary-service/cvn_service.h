// The service object of the download command: downloads one target from its
// store location and leaves it on disk only once it verified against the
// signed trust data.
#pragma once

#include <memory>
#include <string>

#include "internal/Errors/errors.h"
#include "internal/downloader/downloader.h"
#include "internal/downloader/progress.h"
#include "internal/verification-client/verification_client.h"
#include "pkg/proto/corvane/corvane.h"

namespace corvane::service {

class CvnService {
 public:
  // The streaming resource service's server side; this program serves
  // nothing, so it stays empty.
  std::unique_ptr<proto::CorvaneServer> CorvaneServer;
  // Not set by this program.
  std::string Message;

  // The streaming service's operation. Nothing in this program calls it; it
  // answers that the service is not served here.
  corvane::error GetResource(const proto::ResourceRequest* request,
                             proto::Corvane_GetResourceServer* stream);

  // Looks `target` up in the repository named by the base64 text of `gun`,
  // then downloads it from http://<gun>/<target> and verifies it against
  // that one signed entry: a failed lookup means no request to the store, and
  // a body longer than the signed length is cut off there. The download is
  // staged in a new hidden file beside <download_path>/<target> and renamed
  // onto that name only once it verified; on any failure (and when the
  // process is interrupted, see StagedFile) the staged file is removed and
  // whatever was at the final name stays as it was. A store location with user information
  // ("user:secret@host"), a target that would land outside the download
  // folder and one with a ".." element are refused before anything happens;
  // a link (a symbolic link, or on Windows a junction) among the folders the
  // target names below the download folder, before anything is fetched. `observer` hears of the
  // transfer (for a progress display); its `ended` comes before anything else is logged.
  corvane::error DownloadResource(const std::string& gun, const std::string& target,
                                  const std::string& download_path,
                                  const downloader::TransferObserver& observer = {});

 private:
  friend std::unique_ptr<CvnService> NewCorvane(std::string, std::string,
                                                std::unique_ptr<verification::Verifier>,
                                                std::unique_ptr<downloader::Downloader>);
  CvnService() = default;

  std::string serverUrl;
  std::string rootDir;
  std::unique_ptr<verification::Verifier> verificationClient;
  std::unique_ptr<downloader::Downloader> downloadManager;
};

// Builds the service; it owns its verifier and downloader for the run.
std::unique_ptr<CvnService> NewCorvane(std::string server_url, std::string root_dir,
                                       std::unique_ptr<verification::Verifier> verifier,
                                       std::unique_ptr<downloader::Downloader> downloader);

}  // namespace corvane::service
