// Downloads one URL into one file with DownloadFile, as the download command
// does, and reports failure through the exit status. Driven by run.sh.
#include <cstdio>

#include "internal/downloader/downloader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_bench <url> <local path>\n");
    return 2;
  }
  corvane::downloader::DownloadManager manager;
  if (corvane::error err = manager.DownloadFile(argv[2], argv[1])) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
