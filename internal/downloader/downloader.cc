#include "internal/downloader/downloader.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/fsutil/fsutil.h"
#include "internal/log/log.h"
#include "internal/strutil/strutil.h"

namespace corvane::downloader {
namespace {

// Gathers the body's pieces (at most 16 KiB each) into larger writes: a fast
// transfer costs a sixteenth of the write calls. A piece shorter than the
// largest ends what one read from the connection found, and what is held is
// written at once: a slow transfer still reaches the file and the observer as
// it arrives. (A read that ends exactly on a whole piece leaves its bytes held
// until the next read or the end of the transfer, which only the progress
// line can show.)
class WriteBuffer {
 public:
  static constexpr size_t kSize = 256 * 1024;

  WriteBuffer(const fsutil::File& file, const BodySink& sink) : file_(file), sink_(sink) {}

  corvane::error Add(std::string_view piece) {
    const bool all_there_was = piece.size() < http::kLargestBodyPiece;
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kSize);
    while (!piece.empty()) {
      const size_t n = std::min(piece.size(), kSize - held_);
      std::memcpy(buf_.get() + held_, piece.data(), n);
      held_ += n;
      piece.remove_prefix(n);
      if (held_ == kSize) {
        if (corvane::error err = Flush()) return err;
      }
    }
    return all_there_was ? Flush() : corvane::error{};
  }

  corvane::error Flush() {
    if (held_ == 0) return {};
    const size_t n = held_;
    held_ = 0;
    return Write(std::string_view(buf_.get(), n));
  }

 private:
  corvane::error Write(std::string_view data) {
    if (std::error_code e = file_.WriteAll(data)) return fsutil::PathError("write", sink_.path, e);
    if (sink_.observe) sink_.observe(data);
    return {};
  }

  const fsutil::File& file_;
  const BodySink& sink_;
  std::unique_ptr<char[]> buf_;
  size_t held_ = 0;
};

}  // namespace

DownloadManager::DownloadManager() : client_(&http::ProcessClient()) {}

DownloadManager::DownloadManager(http::Client* client) : client_(client) {}

std::string Downloader::BuildUrl(const std::string& name, const std::string& location,
                                 bool secure) const {
  return strutil::Sprintf(secure ? "https://%s/%s" : "http://%s/%s", location, name);
}

corvane::error Downloader::DownloadFile(const std::string& local_path, const std::string& url) {
  BodySink sink;
  sink.path = local_path;
  sink.open = [&local_path](fsutil::File* file) -> corvane::error {
    std::error_code err;
    *file = fsutil::Open(local_path, O_RDWR | O_CREAT | O_TRUNC, 0666, &err);
    if (!file->is_open()) {
      return errors::E(errors::Message{"Could not create local file at " + local_path},
                       fsutil::PathError("open", local_path, err));
    }
    log::Debug("Writing to file at ", local_path);
    return {};
  };
  return DownloadInto(url, sink);
}

corvane::error DownloadManager::DownloadInto(const std::string& url, const BodySink& sink) {
  return FetchToFile(*client_, url, sink);
}

corvane::error FetchToFile(http::Client& client, const std::string& url, const BodySink& sink) {
  log::Debug("Retrieving file contents from ", url);

  // Closed on every way out; on success it is closed below, where a failed
  // close, on a network file system the first word of a failed write, is told.
  fsutil::File file;
  // Errors of the sink's own, returned unchanged.
  corvane::error open_err, length_err;
  const bool bounded = sink.exact_length >= 0;
  const auto wrong_length = [&] {
    return sink.wrong_length ? sink.wrong_length()
                             : corvane::error::Plain("body length differs from the bound");
  };
  const auto on_response = [&](const http::Response& r) {
    if (r.status != 200) return false;
    if (bounded && r.content_length > sink.exact_length) {
      length_err = wrong_length();
      return false;
    }
    open_err = sink.open(&file);
    if (!open_err && sink.started) sink.started(r.content_length);
    return !open_err;
  };
  WriteBuffer pending(file, sink);
  int64_t arrived = 0;
  const auto on_body = [&](std::string_view chunk) -> corvane::error {
    arrived += static_cast<int64_t>(chunk.size());
    // The piece that crosses the bound is not written; what is held before
    // it is, like any bytes received before a transfer ended.
    if (bounded && arrived > sink.exact_length) return length_err = wrong_length();
    return pending.Add(chunk);
  };

  http::Response response;
  corvane::error err = client.Get(http::Request{url, {}}, on_response, on_body, &response);
  // What was received before the transfer ended is written, whatever ended it.
  if (corvane::error flush_err = pending.Flush()) err = flush_err;
  if (response.status == 0) {
    return errors::E(errors::Message{"Could not retrieve file data from: " + url},
                     errors::KindNotExist, err);
  }
  if (response.status != 200) {
    return errors::E(errors::Message{strutil::Sprintf(
        "Status code :%d. Could not retrieve file data from: %s", response.status, url)});
  }
  if (length_err) return length_err;
  if (open_err) return open_err;
  if (std::error_code close_err = file.Close(); close_err && !err) {
    err = fsutil::PathError("close", sink.path, close_err);
  }
  if (err) {
    return errors::E(errors::Message{"Unable to write to local file from response"}, err);
  }
  return {};
}

}  // namespace corvane::downloader
