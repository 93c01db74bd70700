// A tuf::Remote that serves a tufsigner::Files map the way the trust server
// routes it, records every request, and can be told to misbehave per file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/tuf/remote.h"
#include "tests/tufsigner/repo.h"

namespace corvane::tufsigner {

// What to do instead of the normal answer for one file.
struct FakeOverride {
  std::optional<long> status;              // answer with this status
  std::optional<int64_t> declared_length;  // Content-Length (-1: none)
  std::optional<std::string> body;         // these bytes instead of the file's
  std::optional<std::string> error;        // no response: Get returns this error text
  std::chrono::milliseconds delay{0};      // wait this long before answering
  int times = -1;  // only for the first `times` requests of the file; -1 = always

  // Chainable: FakeOverride().WithStatus(503).Times(1)
  FakeOverride WithStatus(long s) const {
    return Set([&](FakeOverride& o) { o.status = s; });
  }
  FakeOverride WithDeclaredLength(int64_t n) const {
    return Set([&](FakeOverride& o) { o.declared_length = n; });
  }
  FakeOverride WithBody(std::string b) const {
    return Set([&](FakeOverride& o) { o.body = b; });
  }
  FakeOverride WithError(std::string e) const {
    return Set([&](FakeOverride& o) { o.error = e; });
  }
  FakeOverride WithDelay(std::chrono::milliseconds d) const {
    return Set([&](FakeOverride& o) { o.delay = d; });
  }
  FakeOverride Times(int n) const {
    return Set([&](FakeOverride& o) { o.times = n; });
  }

 private:
  template <typename F>
  FakeOverride Set(F f) const {
    FakeOverride copy = *this;
    f(copy);
    return copy;
  }
};

struct FakeRequest {
  std::string url;
  std::string file;  // below the base; empty when the URL is not below it
  int64_t max_bytes = 0;
};

class FakeRemote : public corvane::tuf::Remote {
 public:
  // Body of the server's 404 for a routed name with nothing stored.
  static constexpr const char* kNotFoundBody =
      "{\"errors\":[{\"code\":\"METADATA_NOT_FOUND\",\"message\":\"You have requested metadata "
      "that does not exist.\",\"detail\":{}}]}\n";

  // Serves `files` below "<server_url>/v2/<gun>/_trust/tuf/".
  FakeRemote(std::string server_url, std::string gun, Files files = {});

  const std::string& base() const { return base_; }

  void SetFiles(Files files);
  void SetFile(const std::string& name, std::string bytes);
  void RemoveFile(const std::string& name);
  void Override(const std::string& name, FakeOverride o);
  void ClearOverrides();

  std::vector<FakeRequest> requests() const;
  // The file names requested, in order.
  std::vector<std::string> requested_files() const;
  // Requests and answers as they happened: "> file" when a request was made
  // (Get, or Start), "< file" when its answer was handed over (Get, or Wait).
  std::vector<std::string> exchanges() const;
  void ClearRequests();

  // Like the server, send bodies over 2 KiB without a Content-Length
  // (declared_length -1). On by default.
  void set_mimic_chunked(bool on) { mimic_chunked_ = on; }

  corvane::error Get(const std::string& url, int64_t max_bytes, int64_t size_hint,
                     corvane::tuf::BodySink* body, corvane::tuf::RemoteResponse* out) override;
  using corvane::tuf::Remote::Get;
  // The request is made at once; its answer is held back until Wait.
  std::unique_ptr<corvane::tuf::PendingGet> Start(const std::string& url, int64_t max_bytes,
                                                  int64_t size_hint,
                                                  corvane::tuf::BodySink* body) override;

 private:
  class Pending;
  // A request as it arrives: recorded, matched with its override and file.
  struct Arrived {
    std::string file;
    int64_t max_bytes = 0;
    std::optional<FakeOverride> o;
    bool found = false;
    std::string body;
  };
  Arrived Arrive(const std::string& url, int64_t max_bytes);
  corvane::error Answer(Arrived a, corvane::tuf::BodySink* body, corvane::tuf::RemoteResponse* out);

  std::string base_;
  mutable std::mutex mu_;
  Files files_;
  std::map<std::string, FakeOverride> overrides_;
  std::map<std::string, int> counts_;
  std::vector<FakeRequest> requests_;
  std::vector<std::string> exchanges_;
  bool mimic_chunked_ = true;
};

}  // namespace corvane::tufsigner
