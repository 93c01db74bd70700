#include "internal/service/cvn-notary-service/cvn_service.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/downloader/digest_pipe.h"
#include "internal/downloader/progress.h"
#include "internal/log/log.h"
#include "internal/service/cvn-notary-service/paths.h"
#include "internal/service/cvn-notary-service/staged_file.h"

namespace corvane::service {
namespace {

corvane::error PathError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return corvane::error::Plain(op + " " + path + ": " + reason, "*fs.PathError");
}

// Creates `path` and every missing parent with `mode`; an existing directory
// is fine.
corvane::error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (corvane::error err = MkdirAll(path.substr(0, parent_end), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int saved = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, saved);
  }
  return {};
}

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
  // A name with ".." elements could otherwise place the file anywhere.
  if (ClimbsOut(target)) {
    return errors::E(errors::KindInvalid,
                     errors::Message{"Refusing target outside the download folder: " + target});
  }
  const std::string repository_name = Base64(gun);

  if (corvane::error err = MkdirAll(download_path, 0700)) return err;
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
