// Authentication challenges of the Docker Registry v2 scheme: parsing
// WWW-Authenticate headers, the endpoint key under which the challenges of a
// ping are filed, and the record that holds them.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/httpclient/http_client.h"
#include "internal/strutil/url.h"

namespace corvane::notaryclient {

// One challenge: the scheme in lower case ("bearer", "basic") and its
// parameters, names in lower case, values as sent.
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> parameters;

  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// Parses one WWW-Authenticate header value. Returns false when the value does
// not begin with a token (no challenge). Parameters are read up to the first
// malformed pair; the ones before it are kept.
bool ParseChallenge(std::string_view header_value, Challenge* out);

// The challenges of a response: one per WWW-Authenticate value, for a 401
// only; other statuses have none.
std::vector<Challenge> ResponseChallenges(long status, const http::Headers& headers);

// strutil::SplitUrl with its failure as a URL error that reads
// `parse "<url>": <reason>`.
corvane::error ParseUrl(std::string_view raw, strutil::Url* out);

// The key under which challenges are filed: scheme "://" host in lower case
// with the scheme's default port added when it has none, then `path`.
std::string EndpointKey(const strutil::Url& url, std::string_view path);

// Challenges by endpoint key. Written by the ping, read by every request;
// guarded by a reader-writer lock.
class ChallengeManager {
 public:
  // Files the challenges of `response` (none unless it is a 401) under the
  // key of the URL that produced it. Fails with "missing request reference"
  // when the response names no URL.
  corvane::error AddResponse(const http::Response& response);
  // The challenges filed for the endpoint of `url` (its scheme and host) at
  // `endpoint_path`; empty when none were filed.
  std::vector<Challenge> GetChallenges(const strutil::Url& url,
                                       std::string_view endpoint_path) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<Challenge>> challenges_;
};

}  // namespace corvane::notaryclient
