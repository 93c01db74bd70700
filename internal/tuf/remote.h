// The seam through which the TUF client reads from the trust server.
//
// Every metadata request goes through a Remote: a GET of a URL with a byte
// cap. The real one sends through the trust-server transport; tests serve
// fixtures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/Errors/errors.h"

namespace corvane::tuf {

// Of a response other than 200 (an error), at most this much body is kept,
// whatever max_bytes says: what the server explains about a failure is a few
// hundred bytes.
inline constexpr int64_t kMaxErrorBodySize = 64 * 1024;

struct RemoteResponse {
  long status = 0;
  int64_t declared_length = -1;  // Content-Length, -1 when none was sent
  // At most max_bytes (kMaxErrorBodySize for an error); empty when the
  // declared length is above that.
  std::string body;
  // The body was not kept to its end: cut at the cap, or left unread.
  bool cut = false;
};

// A request started by Remote::Start.
class PendingGet {
 public:
  // One not waited for is given up.
  virtual ~PendingGet() = default;
  // The answer Get would have given. Called once.
  virtual corvane::error Wait(RemoteResponse* out) = 0;
};

class Remote {
 public:
  virtual ~Remote() = default;
  // An error means no response at all (its text is shown to the user, after
  // form decoding when it is an HTTP client's URL error). A response whose
  // declared length exceeds its cap (max_bytes for a 200, kMaxErrorBodySize
  // otherwise) comes back with its status and declared_length and an unread
  // body; a longer body is cut at the cap. What is not kept is never held in
  // memory.
  //
  // size_hint is the body's signed length when the caller knows it (-1 when
  // not): the body of a 200 that declares no length of its own (the trust
  // server sends large files chunked) is read into a buffer made for that
  // many bytes up front, with room for the JSON parser's padding after them,
  // instead of one that grows and is copied as pieces arrive.
  virtual corvane::error Get(const std::string& url, int64_t max_bytes, int64_t size_hint,
                             RemoteResponse* out) = 0;
  corvane::error Get(const std::string& url, int64_t max_bytes, RemoteResponse* out) {
    return Get(url, max_bytes, -1, out);
  }

  // Starts a GET and returns at once, so that requests whose answers are
  // needed one after the other can be on their way together. They are sent
  // in the order started. This one sends it only when it is waited for,
  // through Get.
  virtual std::unique_ptr<PendingGet> Start(const std::string& url, int64_t max_bytes,
                                            int64_t size_hint) {
    class GetOnWait final : public PendingGet {
     public:
      GetOnWait(Remote* remote, std::string url, int64_t max_bytes, int64_t size_hint)
          : remote_(remote), url_(std::move(url)), max_bytes_(max_bytes), size_hint_(size_hint) {}
      corvane::error Wait(RemoteResponse* out) override {
        return remote_->Get(url_, max_bytes_, size_hint_, out);
      }

     private:
      Remote* remote_;
      std::string url_;
      int64_t max_bytes_;
      int64_t size_hint_;
    };
    return std::make_unique<GetOnWait>(this, url, max_bytes, size_hint);
  }
};

}  // namespace corvane::tuf
