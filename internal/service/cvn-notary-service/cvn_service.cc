#include "internal/service/cvn-notary-service/cvn_service.h"

#include <utility>

#include "internal/downloader/digest_pipe.h"
#include "internal/downloader/progress.h"
#include "internal/fsutil/fsutil.h"
#include "internal/log/log.h"
#include "internal/service/cvn-notary-service/paths.h"
#include "internal/service/cvn-notary-service/staged_file.h"

namespace corvane::service {
namespace {

corvane::error CouldNotCreate(const std::string& local_path, const corvane::error& cause) {
  return errors::E(errors::Message{"Could not create local file at " + local_path}, cause);
}

}  // namespace

std::unique_ptr<CvnService> NewCorvane(std::string server_url, std::string root_dir,
                                       std::unique_ptr<verification::Verifier> verifier,
                                       std::unique_ptr<downloader::Downloader> downloader) {
  std::unique_ptr<CvnService> s(new CvnService());
  s->serverUrl = std::move(server_url);
  s->rootDir = std::move(root_dir);
  s->verificationClient = std::move(verifier);
  s->downloadManager = std::move(downloader);
  return s;
}

corvane::error CvnService::GetResource(const proto::ResourceRequest* /*request*/,
                                       proto::Corvane_GetResourceServer* /*stream*/) {
  return errors::E(errors::KindNotImplemented,
                   errors::Message{"GetResource is not served by this program"});
}

corvane::error CvnService::DownloadResource(const std::string& gun, const std::string& target,
                                            const std::string& download_path) {
  // "user:password@host" would carry the password into the download URL,
  // the log and, base64-encoded, every request to the trust server. The GUN
  // is not repeated in the error, which the user sees.
  if (HasUserInfo(gun)) {
    return errors::E(errors::KindInvalid,
                     errors::Message{"Refusing store location with user information"});
  }
  // A name with ".." elements could otherwise place the file anywhere.
  if (ClimbsOut(target)) {
    return errors::E(errors::KindInvalid,
                     errors::Message{"Refusing target outside the download folder: " + target});
  }
  const std::string repository_name = Base64(gun);

  if (corvane::error err = fsutil::MkdirAll(download_path, 0700)) return err;
  const std::string local_path = JoinPath(download_path, target);

  log::Info("Initializing file download for ", target);
  const std::string url = downloadManager->BuildUrl(target, gun, false);

  // The body goes into a new file beside the final name, created only once
  // the server answered 200; the final name is not touched until the content
  // verified.
  StagedFile staged;
  downloader::BodySink sink;
  sink.path = local_path;
  sink.open = [&](int* fd) -> corvane::error {
    // Staged beside the final name; a name that resolves to the folder itself
    // stages inside it (and then fails to replace the folder).
    const std::string dir =
        local_path == CleanPath(download_path) ? local_path : DirName(local_path);
    if (corvane::error err = staged.Create(dir, local_path, fd)) {
      return CouldNotCreate(local_path, err);
    }
    log::Debug("Writing to file at ", local_path);
    return {};
  };
  // The digests are computed on worker threads as the body arrives, so that
  // checking it does not read the file again; a terminal on standard error
  // shows a progress line, gone before anything else is printed.
  downloader::DigestPipe digests;
  sink.observe = [&](std::string_view piece) { digests.Feed(piece); };
  {
    downloader::ProgressLine progress;
    if (progress.enabled()) {
      sink.started = [&](int64_t length) { progress.Start(length); };
      sink.observe = [&](std::string_view piece) {
        digests.Feed(piece);
        progress.Add(piece.size());
      };
    }
    corvane::error err = downloadManager->DownloadInto(url, sink);
    progress.Erase();
    if (err) return err;
  }

  log::Info("Verifying ", target, " against notarized metadata");
  const verification::DigestSource streamed = [&digests] {
    verification::StreamedDigests d;
    d.length = digests.length();
    d.digests = digests.Finish();
    return d;
  };
  if (corvane::error err = verificationClient->VerifyDownloadAs(staged.path(), streamed, target,
                                                                download_path, repository_name)) {
    return err;
  }
  if (corvane::error err = staged.Commit(local_path)) return CouldNotCreate(local_path, err);
  return {};
}

}  // namespace corvane::service
