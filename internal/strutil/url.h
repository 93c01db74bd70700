// URL splitting for the trust server's side of the program: the parts the
// authorizer, the token handler and the metadata fetcher's messages need.
// (Requests themselves are parsed by libcurl in the HTTP client.)
#pragma once

#include <string>
#include <string_view>

namespace corvane::strutil {

// The parts of an absolute or relative URL. The host keeps its port when it
// has one; path and query are kept as written.
struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  std::string host;    // host[:port], as written (user information dropped)
  std::string path;
  std::string raw_query;
};

// Splits a URL, failing like a URL parser does on control characters, a
// missing scheme before a colon, a bad port or a bad percent escape: false,
// with the reason in *why (e.g. "missing protocol scheme").
bool SplitUrl(std::string_view raw, Url* out, std::string* why);

}  // namespace corvane::strutil
