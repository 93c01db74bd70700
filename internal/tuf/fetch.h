// Requests for metadata files, with byte caps and the trust server's
// failures turned into the texts the user sees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/Errors/errors.h"
#include "internal/tuf/padded_buffer.h"
#include "internal/tuf/remote.h"
#include "internal/tuf/shared_text.h"

namespace corvane::tuf {

inline constexpr int64_t kMaxRootSize = 100 * 1024 * 1024;
inline constexpr int64_t kMaxTimestampSize = 1024 * 1024;
// Other files are capped at the length their parent lists, but never above
// this: a parent signed with a stolen key must not make us read without end.
inline constexpr int64_t kMaxMetadataSize = 100 * 1024 * 1024;

// The host of a URL with its port when it has one ("127.0.0.1:4443"); empty
// when the URL does not split.
std::string UrlHost(const std::string& url);

class Fetcher;

// A request started by Fetcher::Start; empty when none was.
class PendingFetch {
 public:
  PendingFetch() = default;
  explicit operator bool() const { return request_ != nullptr; }
  // The body, or the failure, that Fetch would have given. Called once.
  corvane::error Wait(SharedText* body);

 private:
  friend class Fetcher;
  // Where the body is read into: with the padding the metadata parser reads
  // past its end, so that it is parsed where it lies.
  struct Body final : BodySink {
    void Expect(size_t length) override { bytes.Reserve(length); }
    void Append(std::string_view piece) override { bytes.Append(piece); }
    PaddedBuffer bytes;
  };
  // On the heap, where the sink stays while the PendingFetch moves.
  struct Request {
    Body body;
    std::unique_ptr<PendingGet> get;  // after body: given up before it goes
  };
  const Fetcher* fetcher_ = nullptr;
  std::unique_ptr<Request> request_;
  std::string file_;
  int64_t max_bytes_ = 0;
  bool is_root_ = false;
};

class Fetcher {
 public:
  Fetcher(std::string server_url, std::string gun, std::shared_ptr<Remote> remote)
      : server_url_(std::move(server_url)), gun_(std::move(gun)), remote_(std::move(remote)) {}

  // GETs file below <server>/v2/<gun>/_trust/tuf/, accepting at most
  // max_bytes. is_root selects the "does not have trust data" text for a
  // 404. A failure's code tells what it was: no response (IsTransport), a
  // 404 (IsNotFound), another status but 400 (IsUnavailable); a 400 and a
  // body declared too long have no code. size_hint is the file's signed
  // length when known (see Remote::Get).
  corvane::error Fetch(const std::string& file, int64_t max_bytes, bool is_root, SharedText* body,
                       int64_t size_hint = -1) const;
  // Fetch sent at once and answered by Wait (see Remote::Start).
  PendingFetch Start(const std::string& file, int64_t max_bytes, bool is_root,
                     int64_t size_hint = -1) const;

 private:
  friend class PendingFetch;
  corvane::error Answer(const std::string& file, int64_t max_bytes, bool is_root,
                        corvane::error err, const RemoteResponse& resp, PaddedBuffer* body) const;

  std::string server_url_;
  std::string gun_;
  std::shared_ptr<Remote> remote_;
};

}  // namespace corvane::tuf
