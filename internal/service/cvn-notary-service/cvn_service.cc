#include "internal/service/cvn-notary-service/cvn_service.h"

#include <utility>

#include "internal/downloader/digest_pipe.h"
#include "internal/fsutil/fsutil.h"
#include "internal/log/log.h"
#include "internal/service/cvn-notary-service/paths.h"
#include "internal/service/cvn-notary-service/staged_file.h"
#include "internal/service/cvn-notary-service/target_dir.h"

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
                                            const std::string& download_path,
                                            const downloader::TransferObserver& observer) {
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
  // One that stays inside could still mean another file than the signed
  // name reads as: a delegate for "rel/" signing "rel/../app.bin" would
  // replace the top-level "app.bin".
  if (HasDotDotElement(target)) {
    return errors::E(errors::KindInvalid,
                     errors::Message{"Refusing target name with a \"..\" element: " + target});
  }
  // Any other spelling of a name could still land on a file signed under
  // another: the trust data is looked up by the name as typed, the file is
  // placed where the file system resolves it ("./app.bin", "rel//app.bin",
  // and on Windows "rel/App.bin" or "rel/app.bin.", are "app.bin" and
  // "rel/app.bin" on disk).
  if (!IsPlainRelativePath(target)) return NotPlainError(target);
  const std::string repository_name = Base64(gun);

  if (corvane::error err = fsutil::MkdirAll(download_path, 0700)) return err;
  const std::string local_path = fsutil::JoinPath(download_path, target);
  // The file's folder, held open from here on; a symbolic link below the
  // download folder is refused.
  TargetDir dir;
  // From here to the end, an interrupted run leaves no staged file behind.
  StagedFile staged;
  if (corvane::error err = dir.Open(download_path, target)) return err;

  log::Info("Initializing file download for ", target);
  const std::string url = downloadManager->BuildUrl(target, gun, false);

  // Trust before bytes: nothing is asked of the store until the target's
  // signed entry is known, and its length bounds the body.
  tuf::SignedTarget signed_target;
  if (corvane::error err =
          verificationClient->LookUpTarget({target, repository_name}, &signed_target)) {
    return err;
  }

  // The body goes into a new file beside the final name, created only once
  // the server answered 200; the final name is not touched until the content
  // verified.
  downloader::BodySink sink;
  sink.path = local_path;
  sink.open = [&](fsutil::File* file) -> corvane::error {
    if (corvane::error err = dir.Ready(local_path)) return CouldNotCreate(local_path, err);
    if (corvane::error err = staged.Create(dir, local_path, file)) {
      return CouldNotCreate(local_path, err);
    }
    log::Debug("Writing to file at ", local_path);
    return {};
  };
  // A body longer than the signed length is not this target: the transfer
  // stops before a byte past it and the hash check fails as it would have on
  // the whole body. A shorter one is read to its end and checked as any
  // other, hashes then size.
  bool wrong_length = false;
  sink.exact_length = signed_target.length;
  sink.wrong_length = [&wrong_length] {
    wrong_length = true;
    return corvane::error::Plain("body length differs from the signed length");
  };
  // The digests are computed on worker threads as the body arrives, so that
  // checking it does not read the file again.
  downloader::DigestPipe digests;
  sink.observe = [&](std::string_view piece) {
    digests.Feed(piece);
    if (observer.arrived) observer.arrived(piece.size());
  };
  if (observer.started) sink.started = observer.started;
  const corvane::error fetch_err = downloadManager->DownloadInto(url, sink);
  if (observer.ended) observer.ended();
  if (fetch_err && !wrong_length) return fetch_err;

  log::Info("Verifying ", target, " against notarized metadata");
  // A body cut off at the signed length has no digests: none can match.
  verification::StreamedDigests streamed;
  if (!wrong_length) {
    streamed.length = digests.length();
    streamed.digests = digests.Finish();
  }
  if (corvane::error err =
          verificationClient->VerifyDigests(signed_target, streamed, target, download_path)) {
    return err;
  }
  // The name may have come to stand for an entry of another spelling while
  // the body arrived.
  if (corvane::error err = dir.CheckLeafSpelling(target)) return err;
  if (corvane::error err = staged.Commit(dir.leaf(), local_path)) {
    return CouldNotCreate(local_path, err);
  }
  return {};
}

}  // namespace corvane::service
