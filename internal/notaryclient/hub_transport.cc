/*
 * Builds the transport for trust metadata and runs its requests. NewHubTransport pings the server
 * through a transport that adds only the User-Agent, files the challenges of the answer, and then
 * puts a second transport on the same client whose modifiers also authorize. Send and Start each
 * copy the request and run the modifiers on the copy under send_mu_. Start returns a
 * PendingMetadata, whose handlers cap the body as it arrives and whose Wait gives the outcome
 * without holding that lock.
 */
#include "internal/notaryclient/hub_transport.h"

#include <algorithm>

#include "internal/log/log.h"
#include "internal/notaryclient/authorizer.h"
#include "internal/notaryclient/challenge.h"
#include "internal/notaryclient/secret_string.h"
#include "internal/notaryclient/token_handler.h"
#include "internal/strutil/strutil.h"

namespace corvane::notaryclient {
namespace {

constexpr auto kPingTimeout = std::chrono::seconds(5);
// Of the ping's answer this much is read (and dropped), so that its
// connection stays open for the requests that follow; a longer body is cut
// off with the connection.
constexpr size_t kPingDrainLimit = 4096;
constexpr char kUserAgent[] = "corvane";

corvane::error AddProgramHeader(http::Request* request) {
  request->headers.push_back({"User-Agent", kUserAgent});
  return {};
}

std::shared_ptr<http::Client> NewClient() {
  http::Options options;
  options.tls = http::TlsPolicy::kTrustServer;
  return std::make_shared<http::Client>(options);
}

}  // namespace

std::chrono::milliseconds MetadataDeadline(int64_t expected_bytes) {
  // Never above a day: libcurl takes the limit as a long of milliseconds
  // (32 bits on Windows), and no cap comes near it.
  constexpr int64_t kLongestMs = 24 * 3600 * 1000;
  const int64_t rate = std::max<int64_t>(kMetadataDeadlineRate, 1);
  // Limited to what a day can carry at this rate, so the products below stay small; a negative
  // size counts as 0.
  const int64_t bytes = std::clamp<int64_t>(expected_bytes, 0, kLongestMs / 1000 * rate);
  // Whole seconds and the remainder are converted apart, the remainder rounded up. At 65,536 bytes
  // a second, 100,000 bytes take 1000 + 526 ms; with a base of 30 s that is 31,526 ms, returned as
  // 32 s.
  const int64_t transfer_ms = bytes / rate * 1000 + (bytes % rate * 1000 + rate - 1) / rate;
  const int64_t total_ms = std::min(kMetadataDeadlineBase.count() + transfer_ms, kLongestMs);
  return std::chrono::milliseconds((total_ms + 999) / 1000 * 1000);
}

HubTransport::HubTransport(std::shared_ptr<http::Client> client,
                           std::vector<RequestModifier> modifiers)
    : client_(std::move(client)), modifiers_(std::move(modifiers)) {}

// The copy of a request may carry a bearer token: wiped however we leave.
struct HeaderWiper {
  http::Request* r;
  ~HeaderWiper() {
    for (auto& h : r->headers) {
      // Compared in lower case, so the header is found however a modifier spelled it.
      if (strutil::ToLower(h.name) == "authorization") WipeString(&h.value);
    }
  }
};

corvane::error HubTransport::Prepare(const http::Request& request, http::Request* copy) {
  *copy = request;
  for (const auto& modify : modifiers_) {
    if (corvane::error err = modify(copy)) {
      // Names the caller's URL, while the errors below name the copy's, which a modifier may have
      // changed.
      return corvane::error::Url("Get " + strutil::Quote(request.url) + ": " + err.Text());
    }
  }
  strutil::Url url;
  // Parsed only after the modifiers ran, so that the URL checked is the one to be sent.
  if (corvane::error err = ParseUrl(copy->url, &url)) {
    return corvane::error::Url("Get " + strutil::Quote(copy->url) + ": " + err.Text());
  }
  return CheckScheme(url, copy->url);
}

corvane::error HubTransport::Send(const http::Request& request,
                                  const http::Client::ResponseHandler& on_response,
                                  const http::Client::BodyHandler& on_body,
                                  http::Response* response) {
  // The modifiers' token requests go through the same client: they are
  // serialised with the sends.
  std::lock_guard lock(send_mu_);
  http::Request copy;
  // Declared after `copy` and so destroyed before it, while the headers still exist; this covers
  // the early return as well.
  HeaderWiper wiper{&copy};
  if (corvane::error err = Prepare(request, &copy)) return err;
  return client_->Get(copy, on_response, on_body, response);
}

namespace {

// A metadata GET under way: what its handlers keep of the answer.
class PendingMetadata final : public tuf::PendingGet {
 public:
  // A negative cap becomes 0, which keeps the room computed in OnBody from going below zero.
  PendingMetadata(int64_t max_bytes, int64_t size_hint, tuf::BodySink* body)
      : cap_(std::max<int64_t>(max_bytes, 0)), size_hint_(size_hint), body_(body) {}

  http::Request Request(const std::string& url) const {
    // The time limit follows the size hint, but never more than the cap; a negative hint means the
    // size is unknown and the cap alone counts.
    return http::Request{
        url, {}, MetadataDeadline(size_hint_ >= 0 ? std::min(size_hint_, cap_) : cap_)};
  }

  // The cap is chosen once the status is known: an error's body gets the
  // small one, whatever the file may hold. Pieces past the cap are never
  // handed on; the transfer ends there.
  bool OnResponse(const http::Response& r) {
    if (r.status != 200) cap_ = tuf::kMaxErrorBodySize;
    // A declared length above the cap ends the transfer before any of the body is taken; out_.cut
    // carries that to Wait. An undeclared length is negative and passes here, leaving the limit to
    // OnBody.
    if (r.content_length > cap_) {
      out_.cut = true;
      return false;
    }
    const int64_t expected = r.content_length >= 0 ? r.content_length : size_hint_;
    // The sink hears of a size only for a 200 and within the cap, so neither the server's header
    // nor the hint can announce more than the cap allows.
    if (r.status == 200 && expected > 0 && expected <= cap_) {
      body_->Expect(static_cast<size_t>(expected));
    }
    return true;
  }
  corvane::error OnBody(std::string_view chunk) {
    // received_ never passes cap_, so the difference is not negative. With a cap of 10 and 8 bytes
    // received, a chunk of 5 hands on 2 and stops the transfer; a chunk of 2 fills the cap exactly
    // and is no excess.
    const size_t room = static_cast<size_t>(cap_ - received_);
    if (chunk.size() > room) {
      body_->Append(chunk.substr(0, room));
      received_ = cap_;
      capped_ = true;
      return corvane::error::Plain("body exceeds the cap");
    }
    body_->Append(chunk);
    received_ += static_cast<int64_t>(chunk.size());
    return {};
  }

  void Sent(std::shared_ptr<http::Client> client, std::unique_ptr<http::Client::Pending> pending) {
    client_ = std::move(client);
    pending_ = std::move(pending);
  }
  void Failed(std::shared_ptr<const corvane::error> err) { failure_ = std::move(err); }

  corvane::error Wait(tuf::RemoteResponse* out) override {
    *out = tuf::RemoteResponse{};
    // A get that failed in Start was never sent and has no pending_ to wait for.
    if (failure_) return *failure_;
    http::Response response;
    corvane::error err = pending_->Wait(&response);
    // Given up before out_ is read. Wait therefore works only once for a request that was sent.
    pending_.reset();
    // When the cap was hit, the error is the one OnBody raised to stop the transfer: the answer
    // then counts as received, with `cut` set and the body's beginning in the sink.
    if (err && !capped_) return err;
    *out = std::move(out_);
    out->status = response.status;
    out->declared_length = response.content_length;
    out->cut = out->cut || capped_;
    return {};
  }

 private:
  int64_t cap_;
  int64_t size_hint_;
  tuf::BodySink* body_;
  int64_t received_ = 0;  // handed to body_
  bool capped_ = false;
  tuf::RemoteResponse out_;
  std::shared_ptr<const corvane::error> failure_;
  std::shared_ptr<http::Client> client_;  // outlives pending_, whatever the transport does
  // Last: given up before the state its handlers fill.
  std::unique_ptr<http::Client::Pending> pending_;
};

}  // namespace

std::unique_ptr<tuf::PendingGet> HubTransport::Start(const std::string& url, int64_t max_bytes,
                                                     int64_t size_hint, tuf::BodySink* body) {
  auto get = std::make_unique<PendingMetadata>(max_bytes, size_hint, body);
  std::lock_guard lock(send_mu_);
  if (auto failure = unanswered_failure_.lock()) {
    get->Failed(std::move(failure));
    return get;
  }
  http::Request copy;
  HeaderWiper wiper{&copy};
  if (corvane::error err = Prepare(get->Request(url), &copy)) {
    auto failure = std::make_shared<const corvane::error>(std::move(err));
    // Held weakly: the failure lives in the gets that carry it. Once the last of them is destroyed
    // the lock() above yields null, and the next Start runs the modifiers again.
    unanswered_failure_ = failure;
    get->Failed(std::move(failure));
    return get;
  }
  // The handlers keep this raw pointer. It stays valid when `get` is moved to the caller, since
  // the object itself does not move.
  PendingMetadata* state = get.get();
  get->Sent(client_, client_->Start(
                         copy, [state](const http::Response& r) { return state->OnResponse(r); },
                         [state](std::string_view chunk) { return state->OnBody(chunk); }));
  return get;
}

corvane::error HubTransport::Get(const std::string& url, int64_t max_bytes, int64_t size_hint,
                                 tuf::BodySink* body, tuf::RemoteResponse* out) {
  // The pending get is a temporary that ends with this statement, so a failure it recorded itself
  // does not reach the next Get.
  return Start(url, max_bytes, size_hint, body)->Wait(out);
}

corvane::error NewHubTransport(const std::string& server_url, const std::string& repository_name,
                               const HubTransportOptions& options,
                               std::shared_ptr<HubTransport>* out) {
  out->reset();
  log::Info("Creating new transport");

  // Each request carries its own time limit, so one client serves them all.
  std::shared_ptr<http::Client> client = NewClient();
  if (options.spare_connection) client->WantSpareConnection();
  // No authorizer yet: the challenges it needs come from this very ping.
  HubTransport ping_transport(client, {AddProgramHeader});

  const std::string ping_url = server_url + "/v2/";
  strutil::Url parsed;
  if (corvane::error err = ParseUrl(ping_url, &parsed)) {
    return errors::E(errors::Message{"Could not create new GET request"}, err);
  }
  http::Response response;
  size_t drained = 0;
  corvane::error err = ping_transport.Send(
      http::Request{ping_url, {}, kPingTimeout}, [](const http::Response&) { return true; },
      [&drained](std::string_view piece) -> corvane::error {
        drained += piece.size();
        if (drained > kPingDrainLimit) return corvane::error::Plain("ping answer too long");
        return {};
      },
      &response);
  // Status 0 means that no answer came. An error after a status, such as a body above the drain
  // limit, is passed over, because the headers with the challenge have already arrived.
  if (err && response.status == 0) {
    return errors::E(errors::Message{"Could not reach client at: " + ping_url}, err);
  }

  auto challenges = std::make_shared<ChallengeManager>();
  if (corvane::error add_err = challenges->AddResponse(response)) {
    return errors::E(errors::Message{"Could not add response to challenge manager"}, add_err);
  }

  clock::Now now = options.now ? options.now : clock::Now(clock::SystemNow);
  auto token_handler = std::make_shared<TokenHandler>(client, repository_name, std::move(now));
  // The modifier below shares ownership of the authorizer, which keeps the handlers and the filed
  // challenges alive as long as the transport.
  auto authorizer = std::make_shared<Authorizer>(
      challenges,
      std::vector<std::shared_ptr<AuthHandler>>{token_handler, std::make_shared<BasicHandler>()});
  *out = std::make_shared<HubTransport>(
      std::move(client),
      std::vector<RequestModifier>{AddProgramHeader, [authorizer](http::Request* request) {
                                     return authorizer->ModifyRequest(request);
                                   }});
  return {};
}

corvane::error makeHubTransport(const std::string& server_url, const std::string& repository_name,
                                bool first_use, std::shared_ptr<tuf::Remote>* out) {
  std::shared_ptr<HubTransport> transport;
  HubTransportOptions options;
  options.spare_connection = first_use;
  // On failure `transport` is null, so *out is cleared too.
  corvane::error err = NewHubTransport(server_url, repository_name, options, &transport);
  *out = std::move(transport);
  return err;
}

}  // namespace corvane::notaryclient
