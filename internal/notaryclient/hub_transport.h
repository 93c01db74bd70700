// The transport through which the TUF client talks to a Notary trust server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/clock/clock.h"
#include "internal/httpclient/http_client.h"
#include "internal/tuf/remote.h"

namespace corvane::notaryclient {

// Pings <server_url>/v2/, records the server's authentication challenge and
// returns a transport that adds User-Agent "corvane" and anonymous bearer
// tokens for pull access to `repository_name`. The ping, the token requests
// and the transport's own requests share one HTTP client (one connection
// pool, one TLS session cache): a warm lookup makes one connection to the
// trust server. first_use: the repository has no cached root yet, so root
// and timestamp will be asked for together (HubTransportOptions).
corvane::error makeHubTransport(const std::string& server_url, const std::string& repository_name,
                                bool first_use, std::shared_ptr<tuf::Remote>* out);

// Every metadata request (HubTransport::Get) must be done within
// kMetadataDeadlineBase plus its expected size at kMetadataDeadlineRate
// bytes a second: the rate floor alone lets a trickling server hold a run
// for hours. They are defined on their own (metadata_deadline.cc), so that
// a test build of the program can link lower ones.
extern const std::chrono::milliseconds kMetadataDeadlineBase;  // 30 s
extern const int64_t kMetadataDeadlineRate;                    // 65,536

// The deadline of a metadata request expecting `expected_bytes`, rounded up
// to whole seconds.
std::chrono::milliseconds MetadataDeadline(int64_t expected_bytes);

// Changes a request before it is sent; a failure stops the request.
using RequestModifier = std::function<corvane::error(http::Request*)>;

// An HTTP client plus an ordered list of request modifiers. Safe for
// concurrent use: sends and starts, the modifiers' work included (a token
// request goes through the same client), are serialised.
class HubTransport final : public tuf::Remote {
 public:
  HubTransport(std::shared_ptr<http::Client> client, std::vector<RequestModifier> modifiers);

  // GET of `url` with the body capped at max_bytes, as tuf::Remote promises,
  // within the MetadataDeadline of size_hint when known, else of max_bytes.
  corvane::error Get(const std::string& url, int64_t max_bytes, int64_t size_hint,
                     tuf::BodySink* body, tuf::RemoteResponse* out) override;
  using tuf::Remote::Get;
  // Get, sent at once beside the others started (http::Client::Start): the
  // modifiers run here, in order, so one token serves them all. While one
  // whose modifiers failed is not yet answered, those started after it fail
  // the same way unsent: a token service that failed is not asked again for
  // every request in flight.
  std::unique_ptr<tuf::PendingGet> Start(const std::string& url, int64_t max_bytes,
                                         int64_t size_hint, tuf::BodySink* body) override;

  // Sends a copy of `request` (the caller's is never changed) after the
  // modifiers ran on it. A modifier's failure is returned as
  // `Get "<url>": <reason>` and nothing is sent; otherwise the client's answer
  // is returned unchanged, a 401 included.
  corvane::error Send(const http::Request& request,
                      const http::Client::ResponseHandler& on_response,
                      const http::Client::BodyHandler& on_body, http::Response* response);

 private:
  // The modifiers and the checks of a request about to be sent; the error
  // names the request as the client would.
  corvane::error Prepare(const http::Request& request, http::Request* copy);

  std::shared_ptr<http::Client> client_;
  std::vector<RequestModifier> modifiers_;
  std::mutex send_mu_;
  std::weak_ptr<const corvane::error> unanswered_failure_;
};

struct HubTransportOptions {
  // The clock that token expiry is measured with; the system clock when empty.
  clock::Now now;
  // The lookup will send two requests together after the ping (the first
  // use of a repository asks for root and timestamp at once): a second
  // connection is begun beside the ping's.
  bool spare_connection = false;
};

// makeHubTransport with the concrete type and a choice of clock.
corvane::error NewHubTransport(const std::string& server_url, const std::string& repository_name,
                               const HubTransportOptions& options,
                               std::shared_ptr<HubTransport>* out);

}  // namespace corvane::notaryclient
