#include "internal/httpclient/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "internal/fsutil/fsutil.h"
#include "internal/httpclient/ca_roots.h"
#include "internal/httpclient/proxy.h"
#include "internal/strutil/strutil.h"

namespace corvane::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libcurl has no time limit for the TLS handshake alone: CONNECTTIMEOUT covers
// name resolution, the TCP connection and the handshake together, so the
// connection set-up (30 s) and the handshake (10 s) share one 40 s bound.
constexpr milliseconds kConnectTimeout{30'000 + 10'000};
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxConnections = 100;
constexpr long kMaxIdleSeconds = 90;
constexpr long kExpect100TimeoutMs = 1000;
// Bytes read from the connection at a time: a fast transfer costs a fraction
// of the system calls of libcurl's default 16 KiB. The body handler still gets
// them in pieces of at most kLargestBodyPiece.
constexpr long kReceiveBufferSize = 512 * 1024;
static_assert(kLargestBodyPiece == CURL_MAX_WRITE_SIZE);
// A redirect's body up to this size is read and dropped so that its
// connection can be reused; a longer one is cut off with the connection.
constexpr int64_t kRedirectDrainLimit = 2048;
constexpr char kTrustServerCiphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string FormatDuration(milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return strutil::ToLower(a) == strutil::ToLower(b);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

std::string GetPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  CurlString owned(out);
  return out;
}

// The URL as errors show it: a password is replaced by "***".
std::string Redacted(std::string_view url) {
  if (url.find('@') == std::string_view::npos) return std::string(url);
  UrlHandle u(curl_url());
  const std::string s(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return s;
  }
  char* pw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &pw, 0) != CURLUE_OK || pw == nullptr) return s;
  curl_free(pw);
  curl_url_set(u.get(), CURLUPART_PASSWORD, "***", 0);
  const std::string out = GetPart(u.get(), CURLUPART_URL);
  return out.empty() ? s : out;
}

corvane::error UrlError(std::string_view url, std::string_view reason) {
  return corvane::error::Url("Get " + strutil::Quote(Redacted(url)) + ": " + std::string(reason));
}

// A parsed absolute http(s) URL of one request.
struct Target {
  std::string url;     // as sent
  std::string scheme;  // lower case
  std::string host;    // without brackets
  int port = 0;        // explicit or the scheme's default
};

// Parses `url` on its own (base empty) or relative to `base`. On failure the
// returned text says why.
std::string ParseTarget(const std::string& base, const std::string& url, Target* out) {
  UrlHandle u(curl_url());
  if (!u) return "out of memory";
  unsigned flags = CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (!base.empty()) {
    if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) !=
        CURLUE_OK) {
      return "invalid base URL";
    }
  } else {
    // The first URL is sent as given: dot segments are not removed.
    flags |= CURLU_PATH_AS_IS;
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags); rc != CURLUE_OK) {
    if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_UNSUPPORTED_SCHEME) {
      const size_t colon = url.find("://");
      return "unsupported protocol scheme " +
             strutil::Quote(colon == std::string::npos ? "" : url.substr(0, colon));
    }
    return std::string("invalid URL: ") + curl_url_strerror(rc);
  }
  out->scheme = strutil::ToLower(GetPart(u.get(), CURLUPART_SCHEME));
  if (out->scheme != "http" && out->scheme != "https") {
    return "unsupported protocol scheme " + strutil::Quote(out->scheme);
  }
  out->host = GetPart(u.get(), CURLUPART_HOST);
  if (out->host.empty()) return "no Host in request URL";
  if (out->host.front() == '[' && out->host.back() == ']') {
    out->host = out->host.substr(1, out->host.size() - 2);
  }
  const std::string port = GetPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out->port = std::atoi(port.c_str());
  out->url = GetPart(u.get(), CURLUPART_URL);
  return "";
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials are not carried to another host (or port) than the first
// request's, unless it is a subdomain of it.
bool SameOrSubdomain(const Target& first, const Target& next) {
  if (first.port != next.port) return false;
  const std::string a = strutil::ToLower(first.host);
  const std::string b = strutil::ToLower(next.host);
  return b == a || b.ends_with("." + a);
}

bool IsSensitive(std::string_view name) {
  for (std::string_view s : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
    if (EqualFold(name, s)) return true;
  }
  return false;
}

// State of one request (one hop), shared with the libcurl callbacks.
struct Hop {
  const Client::ResponseHandler* on_response = nullptr;
  const Client::BodyHandler* on_body = nullptr;
  int64_t floor_bytes = 0;
  milliseconds window{0};

  Response response;
  bool headers_done = false;  // the final response's header block ended
  bool redirect = false;      // a redirect with a Location, not passed on
  std::string location;
  bool reading = false;  // body goes to on_body
  bool dropped = false;  // the transfer was cut off on purpose
  int64_t drained = 0;
  corvane::error body_error;
  std::exception_ptr thrown;  // by a handler; rethrown once libcurl returned
  // The rate floor: bytes received (status line, headers, body), and where
  // the current window began.
  int64_t received = 0;
  int64_t window_start_received = 0;
  Clock::time_point window_start = Clock::now();
  bool too_slow = false;
};

void ParseStatusLine(std::string_view line, Response* r) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  const size_t sp = line.find(' ');
  r->status = 0;
  r->reason.clear();
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  long code = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), code);
  if (ec != std::errc()) return;
  r->status = code;
  rest.remove_prefix(p - rest.data());
  r->reason = std::string(TrimSpace(rest));
}

int64_t DeclaredLength(const Headers& headers) {
  if (!HeaderValues(headers, "Transfer-Encoding").empty()) return -1;
  const auto values = HeaderValues(headers, "Content-Length");
  if (values.empty()) return -1;
  const std::string_view v = TrimSpace(values.back());
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

// Called once the final response's headers are complete; false cuts the
// transfer off (the body is not wanted).
bool Decide(Hop* h) {
  h->response.content_length = DeclaredLength(h->response.headers);
  if (IsRedirect(h->response.status)) {
    const auto loc = HeaderValues(h->response.headers, "Location");
    if (!loc.empty()) {
      h->redirect = true;
      h->location = std::string(TrimSpace(loc.front()));
      if (h->response.content_length > kRedirectDrainLimit) {
        h->dropped = true;
        return false;
      }
      return true;
    }
  }
  const bool read = *h->on_response ? (*h->on_response)(h->response) : true;
  if (!read) {
    h->dropped = true;
    return false;
  }
  h->reading = true;
  return true;
}

size_t HeaderLine(Hop* h, char* data, size_t len) {
  h->received += static_cast<int64_t>(len);
  if (h->headers_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ParseStatusLine(line, &h->response);
    h->response.headers.clear();
    return len;
  }
  if (line.empty()) {
    const long status = h->response.status;
    if (status >= 100 && status < 200 && status != 101) {  // interim response
      h->response.status = 0;
      h->response.headers.clear();
      return len;
    }
    h->headers_done = true;
    return Decide(h) ? len : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !h->response.headers.empty()) {
    auto& last = h->response.headers.back().value;  // folded continuation line
    last += ' ';
    last += TrimSpace(line);
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  h->response.headers.push_back({std::string(TrimSpace(line.substr(0, colon))),
                                 std::string(TrimSpace(line.substr(colon + 1)))});
  return len;
}

size_t BodyPiece(Hop* h, char* data, size_t len) {
  h->received += static_cast<int64_t>(len);
  if (h->redirect) {
    h->drained += static_cast<int64_t>(len);
    if (h->drained > kRedirectDrainLimit) {
      h->dropped = true;
      return 0;
    }
    return len;
  }
  if (!h->reading || !*h->on_body) return len;
  if (corvane::error err = (*h->on_body)(std::string_view(data, len))) {
    h->body_error = err;
    return 0;
  }
  return len;
}

// The callbacks given to libcurl. No exception may cross libcurl's C frames:
// one thrown by our code or a handler (std::bad_alloc, say) ends the
// transfer and is rethrown by Client::Get once libcurl has returned.
size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* h = static_cast<Hop*>(userdata);
  try {
    return HeaderLine(h, data, size * n);
  } catch (...) {
    h->thrown = std::current_exception();
    return 0;
  }
}

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* h = static_cast<Hop*>(userdata);
  try {
    return BodyPiece(h, data, size * n);
  } catch (...) {
    h->thrown = std::current_exception();
    return 0;
  }
}

// libcurl calls this at least once a second, also while nothing arrives.
// At the end of each window the bytes it brought are held against the floor.
int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* h = static_cast<Hop*>(userdata);
  if (h->window.count() <= 0) return 0;
  const Clock::time_point now = Clock::now();
  if (now - h->window_start < h->window) return 0;
  if (h->received - h->window_start_received < h->floor_bytes) {
    h->too_slow = true;
    return 1;
  }
  h->window_start = now;
  h->window_start_received = h->received;
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Collects the first failing curl_easy_setopt.
class Setter {
 public:
  explicit Setter(CURL* h) : h_(h) {}
  template <typename T>
  Setter& operator()(CURLoption opt, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(h_, opt, value);
    return *this;
  }
  CURLcode rc() const { return rc_; }

 private:
  CURL* h_;
  CURLcode rc_ = CURLE_OK;
};

}  // namespace

std::vector<std::string> HeaderValues(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

struct Client::Impl {
  Options options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Handles of finished requests, reset and used again: a new handle costs
  // libcurl a fresh internal event loop (a socket pair among other things)
  // per request, which a lookup of a thousand roles pays a thousand times.
  std::mutex idle_mu;
  std::vector<Easy> idle;
  static constexpr size_t kMaxIdle = 4;

  Easy TakeHandle() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        Easy easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return Easy(curl_easy_init());
  }
  // Reset first: an idle handle keeps no pointer into a finished request.
  void GiveBack(Easy easy) {
    curl_easy_reset(easy.get());
    std::lock_guard lock(idle_mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(easy));
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Impl*>(p)->locks[data].unlock();
  }

  // Sends one request; fills *h. Returns the libcurl result and its text.
  // A zero `timeout` means no deadline.
  CURLcode Send(const Target& target, const Headers& headers, milliseconds timeout,
                Clock::time_point deadline, Hop* h, std::string* reason);
  std::string Reason(CURLcode rc, CURL* easy, const char* errbuf, const Hop& h,
                     milliseconds timeout, Clock::time_point deadline) const;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = options;
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  impl_->idle.clear();  // a share still in use by a handle cannot be cleaned up
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

std::string Client::Impl::Reason(CURLcode rc, CURL* easy, const char* errbuf, const Hop& h,
                                 milliseconds timeout, Clock::time_point deadline) const {
  if (rc == CURLE_ABORTED_BY_CALLBACK && h.too_slow) {
    const std::string rate = "fewer than " + std::to_string(options.rate_floor_bytes) +
                             " bytes received in " + FormatDuration(options.rate_window);
    if (!h.headers_done) return "timed out awaiting response headers (" + rate + ")";
    return "transfer too slow: " + rate;
  }
  // libcurl's own timer may fire a millisecond before ours would.
  constexpr auto kTimerSlack = std::chrono::milliseconds(50);
  if (rc == CURLE_OPERATION_TIMEDOUT && timeout.count() > 0 &&
      Clock::now() + kTimerSlack >= deadline) {
    // Past the headers the limit ends a body still arriving: read like a
    // stall, which it is to the user.
    if (h.headers_done) return "transfer too slow: not done within " + FormatDuration(timeout);
    return "timed out after " + FormatDuration(timeout) + " (the request's time limit)";
  }
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (rc == CURLE_COULDNT_CONNECT) {
    // libcurl's own text ends in "Couldn't connect to server"; the system's
    // reason says more.
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) {
      // The socket layer's own code: an errno value on POSIX systems, a
      // Winsock one on Windows, which the C library has no text for.
      const std::string sys =
          fsutil::Reason(std::error_code(static_cast<int>(os_errno), std::system_category()));
      const std::string generic = "Couldn't connect to server";
      if (text.ends_with(generic)) {
        text.replace(text.size() - generic.size(), generic.size(), sys);
      } else {
        text += ": " + sys;
      }
    }
  }
  return text;
}

CURLcode Client::Impl::Send(const Target& target, const Headers& headers, milliseconds timeout,
                            Clock::time_point deadline, Hop* h, std::string* reason) {
  Easy easy = TakeHandle();
  if (!easy) {
    *reason = "out of memory";
    return CURLE_OUT_OF_MEMORY;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist list;
  for (const auto& hd : headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
      *reason = "out of memory";
      return CURLE_OUT_OF_MEMORY;
    }
    list.release();
    list.reset(next);
  }
  const std::string proxy =
      ProxyConfig::FromEnvironment().ProxyFor(target.scheme, target.host, target.port);

  CURL* c = easy.get();
  Setter set(c);
  set(CURLOPT_ERRORBUFFER, errbuf)(CURLOPT_NOSIGNAL, 1L)(CURLOPT_URL, target.url.c_str())(
      CURLOPT_HTTPGET, 1L)(CURLOPT_PROTOCOLS_STR, "http,https")(CURLOPT_FOLLOWLOCATION, 0L)(
      CURLOPT_PATH_AS_IS, 1L)(CURLOPT_HTTPHEADER, list.get())(
      CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))(
      CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()))(
      CURLOPT_TCP_KEEPALIVE, 1L)(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds)(
      CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds)(CURLOPT_MAXCONNECTS, kMaxConnections)(
      CURLOPT_MAXAGE_CONN, kMaxIdleSeconds)(CURLOPT_EXPECT_100_TIMEOUT_MS, kExpect100TimeoutMs)(
      CURLOPT_BUFFERSIZE, kReceiveBufferSize)(CURLOPT_PROXY, proxy.c_str())(CURLOPT_NOPROXY, "")(
      CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)(CURLOPT_HEADERFUNCTION, &OnHeader)(
      CURLOPT_HEADERDATA, h)(CURLOPT_WRITEFUNCTION, &OnBody)(CURLOPT_WRITEDATA, h)(
      CURLOPT_NOPROGRESS, 0L)(CURLOPT_XFERINFOFUNCTION, &OnProgress)(CURLOPT_XFERINFODATA, h);
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (share != nullptr) set(CURLOPT_SHARE, share);
  if (timeout.count() > 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }
  if (options.tls == TlsPolicy::kTrustServer) {
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))(CURLOPT_SSL_CIPHER_LIST,
                                                                        kTrustServerCiphers);
  }
  if (set.rc() != CURLE_OK) {
    *reason = std::string("setting up the request: ") + curl_easy_strerror(set.rc());
    return set.rc();
  }
  if (CURLcode rc = ApplyCaRoots(c); rc != CURLE_OK) {
    *reason = std::string("setting CA roots: ") + curl_easy_strerror(rc);
    return rc;
  }

  h->window_start = Clock::now();
  h->response.url = target.url;
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) *reason = Reason(rc, c, errbuf, *h, timeout, deadline);
  GiveBack(std::move(easy));
  return rc;
}

corvane::error Client::Get(const Request& request, const ResponseHandler& on_response,
                           const BodyHandler& on_body, Response* response) {
  Response scratch;
  if (response == nullptr) response = &scratch;
  *response = Response{};

  const Clock::time_point deadline = Clock::now() + request.timeout;
  Target first;
  if (std::string why = ParseTarget("", request.url, &first); !why.empty()) {
    return UrlError(request.url, why);
  }
  Target target = first;
  std::string shown_url = request.url;  // the URL errors name
  Headers headers = request.headers;
  const int max_requests = std::max(1, impl_->options.max_requests);

  for (int sent = 1;; ++sent) {
    Hop hop;
    hop.on_response = &on_response;
    hop.on_body = &on_body;
    hop.floor_bytes = impl_->options.rate_floor_bytes;
    hop.window = impl_->options.rate_window;
    std::string reason;
    const CURLcode rc = impl_->Send(target, headers, request.timeout, deadline, &hop, &reason);
    if (hop.thrown) std::rethrow_exception(hop.thrown);

    if (!hop.redirect) {
      if (hop.headers_done) {
        *response = hop.response;
        if (hop.body_error) return hop.body_error;
        if (rc == CURLE_OK || hop.dropped) return {};
        return corvane::error::Plain(reason);
      }
      return UrlError(shown_url, reason.empty() ? "no response" : reason);
    }

    // A redirect. A failure while dropping its body does not matter.
    Target next;
    const std::string why = ParseTarget(target.url, hop.location, &next);
    if (sent >= max_requests) {
      // Names the redirect target that was not followed.
      return UrlError(why.empty() ? next.url : hop.location,
                      "stopped after " + std::to_string(max_requests) + " redirects");
    }
    if (!why.empty()) {
      if (why.starts_with("unsupported protocol scheme")) return UrlError(hop.location, why);
      return UrlError(shown_url, "failed to parse Location header " + strutil::Quote(hop.location) +
                                     ": " + why);
    }
    if (!SameOrSubdomain(first, next)) {
      std::erase_if(headers, [](const Header& hd) { return IsSensitive(hd.name); });
    }
    target = next;
    shown_url = next.url;
  }
}

Client& ProcessClient() {
  // Never destroyed: its idle connections simply end with the process.
  static Client* client = [] {
    Options options;
    options.user_agent.clear();
    return new Client(options);
  }();
  return *client;
}

}  // namespace corvane::http
