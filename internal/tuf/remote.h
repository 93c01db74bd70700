// The seam through which the TUF client reads from the trust server.
//
// Every metadata request goes through a Remote: a GET of a URL with a byte
// cap. The real one sends through the trust-server transport; tests serve
// fixtures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/Errors/errors.h"

namespace corvane::tuf {

// Of a response other than 200 (an error), at most this much body is kept,
// whatever max_bytes says: what the server explains about a failure is a few
// hundred bytes.
inline constexpr int64_t kMaxErrorBodySize = 64 * 1024;

// Takes a response's body as it arrives. The caller of Remote::Get or
// Remote::Start owns it and keeps it until the request is answered or given
// up.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The body of a 200 is expected to be length bytes long (as declared, or
  // else the size hint): room for them can be made before the first piece.
  virtual void Expect(size_t length) = 0;
  virtual void Append(std::string_view piece) = 0;
};

struct RemoteResponse {
  long status = 0;
  int64_t declared_length = -1;  // Content-Length, -1 when none was sent
  // The body was not kept to its end: cut at the cap, or left unread.
  bool cut = false;
};

// A request started by Remote::Start.
class PendingGet {
 public:
  // One not waited for is given up: its sink gets nothing more.
  virtual ~PendingGet() = default;
  // The answer Get would have given. Called once.
  virtual corvane::error Wait(RemoteResponse* out) = 0;
};

class Remote {
 public:
  virtual ~Remote() = default;
  // An error means no response at all (its text is shown to the user, after
  // form decoding when it is an HTTP client's URL error). The body goes to
  // *body: at most max_bytes of a 200, at most kMaxErrorBodySize of another
  // status, and nothing when the declared length exceeds that cap (the
  // response then comes back with its status and declared_length); a longer
  // body is cut at the cap. What is not kept is never held in memory.
  //
  // size_hint is the body's signed length when the caller knows it (-1 when
  // not): the sink is told to expect that many bytes when a 200 declares no
  // length of its own (the trust server sends large files chunked), so that
  // it need not grow and copy as pieces arrive.
  virtual corvane::error Get(const std::string& url, int64_t max_bytes, int64_t size_hint,
                             BodySink* body, RemoteResponse* out) = 0;
  corvane::error Get(const std::string& url, int64_t max_bytes, BodySink* body,
                     RemoteResponse* out) {
    return Get(url, max_bytes, -1, body, out);
  }

  // Starts a GET and returns at once, so that requests whose answers are
  // needed one after the other can be on their way together. They are sent
  // in the order started. This one sends it only when it is waited for,
  // through Get.
  virtual std::unique_ptr<PendingGet> Start(const std::string& url, int64_t max_bytes,
                                            int64_t size_hint, BodySink* body) {
    class GetOnWait final : public PendingGet {
     public:
      GetOnWait(Remote* remote, std::string url, int64_t max_bytes, int64_t size_hint,
                BodySink* body)
          : remote_(remote),
            url_(std::move(url)),
            max_bytes_(max_bytes),
            size_hint_(size_hint),
            body_(body) {}
      corvane::error Wait(RemoteResponse* out) override {
        return remote_->Get(url_, max_bytes_, size_hint_, body_, out);
      }

     private:
      Remote* remote_;
      std::string url_;
      int64_t max_bytes_;
      int64_t size_hint_;
      BodySink* body_;
    };
    return std::make_unique<GetOnWait>(this, url, max_bytes, size_hint, body);
  }
};

}  // namespace corvane::tuf
