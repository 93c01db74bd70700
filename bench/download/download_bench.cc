// Downloads one URL into one file with DownloadFile, as the download command
// does, and reports failure through the exit status. Driven by run.sh.
//
// With --digests the body also goes through the digest workers as in
// `corvane download`, without the trust data: the transfer path alone, for
// profiling it.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/downloader/digest_pipe.h"
#include "internal/downloader/downloader.h"

int main(int argc, char** argv) {
  const bool digests = argc == 4 && std::strcmp(argv[1], "--digests") == 0;
  if (digests) ++argv, --argc;
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_bench [--digests] <url> <local path>\n");
    return 2;
  }
  const std::string url = argv[1], path = argv[2];
  corvane::downloader::DownloadManager manager;
  corvane::error err;
  if (digests) {
    corvane::downloader::DigestPipe pipe;
    corvane::downloader::BodySink sink;
    sink.path = path;
    sink.open = [&](corvane::fsutil::File* file) -> corvane::error {
      std::error_code open_err;
      *file = corvane::fsutil::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, &open_err);
      if (!file->is_open()) return corvane::error::Plain(path + ": " + open_err.message());
      return {};
    };
    sink.observe = [&](std::string_view piece) { pipe.Feed(piece); };
    err = manager.DownloadInto(url, sink);
    if (!err && pipe.Finish().size() != 2) err = corvane::error::Plain("digests failed");
  } else {
    err = manager.DownloadFile(path, url);
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
