// The file downloader: forms a resource's URL from a store location and a
// name, and streams the resource over HTTP into a local file.
//
// The request carries no header of the program's own (the process-wide
// client sends no User-Agent). Only a final status of exactly 200 creates
// (or truncates) the local file; any other answer leaves the disk untouched
// and the body unread. The body is written as it arrives (in writes of up to
// 256 KiB while it streams in faster than it is written), never held whole in
// memory. A body that arrives slower than the client's rate floor
// (http::kRateFloorBytes) fails like a broken one. Nothing is retried and a
// partly written file is left where it is; the caller decides what to delete.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/Errors/errors.h"
#include "internal/fsutil/fsutil.h"
#include "internal/httpclient/http_client.h"

namespace corvane::downloader {

struct BodySink;

// The seam through which the service downloads: one transfer into a file the
// caller's sink opens. BuildUrl and DownloadFile are built on it.
class Downloader {
 public:
  virtual ~Downloader() = default;

  // Downloads `url` into the file that `sink` opens: FetchToFile through the
  // implementation's client.
  virtual corvane::error DownloadInto(const std::string& url, const BodySink& sink) = 0;

  // "http://<location>/<name>", or https when `secure`; nothing is escaped,
  // trimmed or normalised.
  std::string BuildUrl(const std::string& name, const std::string& location, bool secure) const;
  // Downloads `url` into the file at `local_path` (created, or truncated),
  // whose folder must exist.
  corvane::error DownloadFile(const std::string& local_path, const std::string& url);
};

class DownloadManager final : public Downloader {
 public:
  // Downloads through the process-wide HTTP client.
  DownloadManager();
  // Downloads through `client`, which must outlive this object (tests use a
  // client with a lower rate floor).
  explicit DownloadManager(http::Client* client);

  corvane::error DownloadInto(const std::string& url, const BodySink& sink) override;

 private:
  http::Client* client_;
};

// Where the body of a 200 answer goes.
struct BodySink {
  // The file's name in write errors.
  std::string path;
  // Called once, only after a final 200 and before the first body byte: opens
  // the file into *file, which FetchToFile owns from then on and closes
  // before it returns. An error is returned by FetchToFile unchanged.
  std::function<corvane::error(fsutil::File* file)> open;
  // Optional: sees every piece of the body once it was written.
  std::function<void(std::string_view)> observe;
  // Optional: called once the file is open, before the first body byte, with
  // the declared length of the body (-1 when unknown).
  std::function<void(int64_t content_length)> started;
  // Optional (-1: none): the length the body must have, known ahead (the
  // signed length). A 200 that declares more is not read and no file is
  // opened; a body that runs past it is cut off before a byte beyond it is
  // written. Either way FetchToFile returns what `wrong_length` returns,
  // unchanged. A body that declares less, or ends short of it, is read to its
  // end: that is for the caller to judge once the transfer ended.
  int64_t exact_length = -1;
  std::function<corvane::error()> wrong_length;
};

// The download steps with the choice of file left to the caller: logs
// "Retrieving file contents from <url>", sends the GET and maps the outcome to
// the downloader's errors ("Could not retrieve file data from: ...",
// "Status code :N. ...", "Unable to write to local file from response").
// DownloadFile is this with a sink that creates or truncates the local path;
// a caller wanting a temporary file renamed into place afterwards passes its
// own sink.
corvane::error FetchToFile(http::Client& client, const std::string& url, const BodySink& sink);

}  // namespace corvane::downloader
