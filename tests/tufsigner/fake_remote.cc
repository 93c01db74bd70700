/*
 * Answers metadata requests from files held in memory, in two steps. Arrive runs when a request is
 * made: it logs it, picks the override and copies the stored bytes. Answer later turns that copy
 * into a status, a declared length and body bytes for the sink. Get runs both at once, while Start
 * returns a Pending whose Wait runs the second, so files or overrides changed in between do not
 * touch a request already made.
 */
#include "tests/tufsigner/fake_remote.h"

#include <thread>

namespace corvane::tufsigner {
namespace {

constexpr size_t kChunkedAbove = 2048;

// The server takes %2F, %2B and %3D (any case) for "/", "+" and "=".
std::string DecodeGunEscapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Two more characters must follow the percent sign, so a cut-off tail such as "%2" is copied
    // as it stands. Unlisted codes are too: "%252F" stays "%252F".
    if (s[i] == '%' && i + 2 < s.size()) {
      std::string code = s.substr(i + 1, 2);
      for (auto& c : code) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      const char* repl = code == "2F" ? "/" : code == "2B" ? "+" : code == "3D" ? "=" : nullptr;
      if (repl) {
        out += repl;
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

FakeRemote::FakeRemote(std::string server_url, std::string gun, Files files)
    : base_(server_url + "/v2/" + gun + "/_trust/tuf/"), files_(std::move(files)) {}

void FakeRemote::SetFiles(Files files) {
  std::lock_guard lock(mu_);
  files_ = std::move(files);
}

void FakeRemote::SetFile(const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[name] = std::move(bytes);
}

void FakeRemote::RemoveFile(const std::string& name) {
  std::lock_guard lock(mu_);
  files_.erase(name);
}

void FakeRemote::Override(const std::string& name, FakeOverride o) {
  std::lock_guard lock(mu_);
  overrides_[name] = std::move(o);
  // Starts the count afresh, so `times` of the new override is measured from its own first
  // request.
  counts_.erase(name);
}

void FakeRemote::ClearOverrides() {
  std::lock_guard lock(mu_);
  overrides_.clear();
  counts_.clear();
}

std::vector<FakeRequest> FakeRemote::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeRemote::requested_files() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& r : requests_) names.push_back(r.file);
  return names;
}

std::vector<std::string> FakeRemote::exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

void FakeRemote::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  exchanges_.clear();
}

FakeRemote::Arrived FakeRemote::Arrive(const std::string& url, int64_t max_bytes) {
  Arrived a;
  a.max_bytes = max_bytes;
  std::string decoded = DecodeGunEscapes(url);
  // Compared after decoding, so an escaped and a plain slash in the URL match alike. A URL equal
  // to the base leaves file empty.
  if (decoded.size() > base_.size() && decoded.compare(0, base_.size(), base_) == 0) {
    a.file = decoded.substr(base_.size());
  }
  std::lock_guard lock(mu_);
  requests_.push_back({url, a.file, max_bytes});
  exchanges_.push_back("> " + a.file);
  auto it = overrides_.find(a.file);
  if (!a.file.empty() && it != overrides_.end()) {
    // Counts only requests made while an override is set. With times = 2, requests 1 and 2 take it
    // and the third, n = 3, gets the normal answer.
    int n = ++counts_[a.file];
    if (it->second.times < 0 || n <= it->second.times) a.o = it->second;
  }
  auto f = files_.find(a.file);
  if (!a.file.empty() && f != files_.end()) {
    a.found = true;
    a.body = f->second;
  }
  return a;
}

// Holds plain pointers, so the remote and the sink must outlive it. Wait moves the request out and
// is meant to be called once.
class FakeRemote::Pending : public corvane::tuf::PendingGet {
 public:
  Pending(FakeRemote* remote, Arrived a, corvane::tuf::BodySink* body)
      : remote_(remote), a_(std::move(a)), body_(body) {}
  corvane::error Wait(corvane::tuf::RemoteResponse* out) override {
    return remote_->Answer(std::move(a_), body_, out);
  }

 private:
  FakeRemote* remote_;
  Arrived a_;
  corvane::tuf::BodySink* body_;
};

std::unique_ptr<corvane::tuf::PendingGet> FakeRemote::Start(const std::string& url,
                                                            int64_t max_bytes,
                                                            int64_t /*size_hint*/,
                                                            corvane::tuf::BodySink* body) {
  return std::make_unique<Pending>(this, Arrive(url, max_bytes), body);
}

corvane::error FakeRemote::Get(const std::string& url, int64_t max_bytes, int64_t /*size_hint*/,
                               corvane::tuf::BodySink* body, corvane::tuf::RemoteResponse* out) {
  return Answer(Arrive(url, max_bytes), body, out);
}

corvane::error FakeRemote::Answer(Arrived a, corvane::tuf::BodySink* sink,
                                  corvane::tuf::RemoteResponse* out) {
  *out = corvane::tuf::RemoteResponse{};
  {
    // The lock ends before the delay below, so a slow answer does not hold up other requests.
    std::lock_guard lock(mu_);
    exchanges_.push_back("< " + a.file);
  }
  const std::string& file = a.file;
  const std::optional<FakeOverride>& o = a.o;
  const bool found = a.found;
  const int64_t max_bytes = a.max_bytes;
  std::string body = std::move(a.body);

  if (o && o->delay.count() > 0) std::this_thread::sleep_for(o->delay);
  if (o && o->error) return corvane::error::Plain(*o->error);

  if (found) {
    out->status = 200;
  } else {
    out->status = 404;
    body = file.empty() ? "{\"errors\":[{\"code\":\"METADATA_NOT_FOUND\",\"message\":\"You have "
                          "requested metadata that does not exist.\"}]}\n"
                        : kNotFoundBody;
  }
  // Each override replaces one part alone: a status of 503 on a stored file still sends that
  // file's bytes.
  if (o && o->status) out->status = *o->status;
  if (o && o->body) body = *o->body;
  out->declared_length =
      mimic_chunked_ && body.size() > kChunkedAbove ? -1 : static_cast<int64_t>(body.size());
  if (o && o->declared_length) out->declared_length = *o->declared_length;

  // Like the transport: an error's body has its own, smaller cap.
  const int64_t cap = out->status == 200 ? max_bytes : corvane::tuf::kMaxErrorBodySize;
  // A declared length over the cap ends the answer before any byte is sent. A length of -1 passes
  // here and is held to the cap below.
  if (out->declared_length > cap) {
    out->cut = true;
    return {};
  }
  // For 3000 bytes with no declared length and a cap of 2500, the sink gets the first 2500.
  if (cap >= 0 && body.size() > static_cast<size_t>(cap)) {
    body.resize(cap);
    out->cut = true;
  }
  sink->Append(body);
  return {};
}

}  // namespace corvane::tufsigner
