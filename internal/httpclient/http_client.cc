#include "internal/httpclient/http_client.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/fsutil/fsutil.h"
#include "internal/httpclient/ca_roots.h"
#include "internal/httpclient/proxy.h"
#include "internal/httpclient/spare_connections.h"
#include "internal/strutil/strutil.h"
#include "internal/threads/threads.h"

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

// One request through its redirects: the hop to send next, and what the end
// of each hop means.
struct Exchange {
  Target first;
  Target target;          // of the next hop
  std::string shown_url;  // the URL errors name
  Headers headers;
  int sent = 0;
  int max_requests = 1;

  std::string Begin(const Request& request, int max) {
    max_requests = std::max(1, max);
    shown_url = request.url;
    headers = request.headers;
    std::string why = ParseTarget("", request.url, &first);
    target = first;
    return why;
  }

  // After a hop that ended with rc: true when the request is done, with *err
  // and (once a final response arrived) *response; false when `target` is
  // the next hop to send.
  bool HopEnded(const Hop& hop, CURLcode rc, const std::string& reason, Response* response,
                corvane::error* err) {
    ++sent;
    if (!hop.redirect) {
      if (hop.headers_done) {
        *response = hop.response;
        if (hop.body_error) {
          *err = hop.body_error;
        } else if (rc != CURLE_OK && !hop.dropped) {
          *err = corvane::error::Plain(reason);
        }
        return true;
      }
      *err = UrlError(shown_url, reason.empty() ? "no response" : reason);
      return true;
    }

    // A redirect. A failure while dropping its body does not matter.
    Target next;
    const std::string why = ParseTarget(target.url, hop.location, &next);
    if (sent >= max_requests) {
      // Names the redirect target that was not followed.
      *err = UrlError(why.empty() ? next.url : hop.location,
                      "stopped after " + std::to_string(max_requests) + " redirects");
      return true;
    }
    if (!why.empty()) {
      *err = why.starts_with("unsupported protocol scheme")
                 ? UrlError(hop.location, why)
                 : UrlError(shown_url, "failed to parse Location header " +
                                           strutil::Quote(hop.location) + ": " + why);
      return true;
    }
    if (!SameOrSubdomain(first, next)) {
      std::erase_if(headers, [](const Header& hd) { return IsSensitive(hd.name); });
    }
    target = next;
    shown_url = next.url;
    return false;
  }
};

}  // namespace

// A request started by Client::Start, shared by its Pending and the transfer
// thread.
struct StartedRequest {
  Client::ResponseHandler on_response;
  Client::BodyHandler on_body;
  milliseconds timeout{0};
  Exchange exchange;
  // Where no transfer thread runs: sent by Wait.
  bool by_wait = false;

  // The transfer thread's while the request is out.
  Easy easy;
  Slist header_list;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Hop hop;
  Clock::time_point deadline;

  // Guarded by the client's transfer mutex.
  enum class Stage { kQueued, kOut, kDone, kGone } stage = Stage::kQueued;
  corvane::error result;
  Response response;
  std::exception_ptr thrown;
};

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
  // The last answer came over HTTP/2: requests started together go out as
  // kMaxStreams streams instead of on kMaxHostConnections connections.
  std::atomic<bool> multiplexed{false};
  SpareConnections spares;

  // Requests started by Start: one multi handle, run by the transfer thread.
  // Its connections are the share's, so they are the ones Get uses.
  std::mutex xfer_mu;
  std::condition_variable xfer_cv;  // a request ended or was cut off
  CURLM* multi = nullptr;
  std::thread xfer_thread;
  bool no_thread = false;
  bool closing = false;
  std::deque<std::shared_ptr<StartedRequest>> queued;  // in the order started
  std::vector<std::shared_ptr<StartedRequest>> to_cut;
  int out = 0;  // requests sent, not yet ended
  // The transfer thread's: a request ended since it last waited, so there
  // may be room for queued ones.
  bool ended = false;

  Hop NewHop(const ResponseHandler* on_response, const BodyHandler* on_body) const {
    Hop hop;
    hop.on_response = on_response;
    hop.on_body = on_body;
    hop.floor_bytes = options.rate_floor_bytes;
    hop.window = options.rate_window;
    return hop;
  }
  void NoteVersion(CURL* easy) {
    long version = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0) {
      multiplexed = version == CURL_HTTP_VERSION_2_0;
    }
  }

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

  // Sets easy up for one hop; *list and errbuf must outlive it. A zero
  // `timeout` means no deadline.
  CURLcode Prepare(CURL* c, const Target& target, const Headers& headers, milliseconds timeout,
                   Clock::time_point deadline, Hop* h, char* errbuf, Slist* list,
                   std::string* reason);
  // Sends one request; fills *h. Returns the libcurl result and its text.
  CURLcode Send(const Target& target, const Headers& headers, milliseconds timeout,
                Clock::time_point deadline, Hop* h, std::string* reason);
  std::string Reason(CURLcode rc, CURL* easy, const char* errbuf, const Hop& h,
                     milliseconds timeout, Clock::time_point deadline) const;
  // Every hop of exchange on the calling thread, as Get sends it.
  corvane::error Run(Exchange* exchange, milliseconds timeout, const ResponseHandler& on_response,
                     const BodyHandler& on_body, Response* response);

  // The transfer thread and its steps.
  void RunTransfers();
  void Launch(StartedRequest* r);
  void HopDone(StartedRequest* r, CURLcode rc, std::string reason);
  void Finish(StartedRequest* r, StartedRequest::Stage stage);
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

void Client::WantSpareConnection() { impl_->spares.Want(1); }

Client::~Client() {
  if (impl_->xfer_thread.joinable()) {
    {
      std::lock_guard lock(impl_->xfer_mu);
      impl_->closing = true;
    }
    curl_multi_wakeup(impl_->multi);
    impl_->xfer_thread.join();
  }
  if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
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

CURLcode Client::Impl::Prepare(CURL* c, const Target& target, const Headers& headers,
                               milliseconds timeout, Clock::time_point deadline, Hop* h,
                               char* errbuf, Slist* list, std::string* reason) {
  list->reset();
  for (const auto& hd : headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    curl_slist* next = curl_slist_append(list->get(), line.c_str());
    if (next == nullptr) {
      *reason = "out of memory";
      return CURLE_OUT_OF_MEMORY;
    }
    (void)list->release();
    list->reset(next);
  }
  const std::string proxy =
      ProxyConfig::FromEnvironment().ProxyFor(target.scheme, target.host, target.port);

  Setter set(c);
  set(CURLOPT_ERRORBUFFER, errbuf)(CURLOPT_NOSIGNAL, 1L)(CURLOPT_URL, target.url.c_str())(
      CURLOPT_HTTPGET, 1L)(CURLOPT_PROTOCOLS_STR, "http,https")(CURLOPT_FOLLOWLOCATION, 0L)(
      CURLOPT_PATH_AS_IS, 1L)(CURLOPT_HTTPHEADER, list->get())(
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
  if (CURLcode rc = spares.Apply(c, target.scheme); rc != CURLE_OK) {
    *reason = std::string("setting up the request: ") + curl_easy_strerror(rc);
    return rc;
  }
  if (CURLcode rc = ApplyCaRoots(c); rc != CURLE_OK) {
    *reason = std::string("setting CA roots: ") + curl_easy_strerror(rc);
    return rc;
  }
  h->window_start = Clock::now();
  h->response.url = target.url;
  return CURLE_OK;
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
  if (CURLcode rc =
          Prepare(easy.get(), target, headers, timeout, deadline, h, errbuf, &list, reason);
      rc != CURLE_OK) {
    return rc;
  }
  const CURLcode rc = curl_easy_perform(easy.get());
  if (rc != CURLE_OK) *reason = Reason(rc, easy.get(), errbuf, *h, timeout, deadline);
  if (h->headers_done) NoteVersion(easy.get());
  GiveBack(std::move(easy));
  return rc;
}

corvane::error Client::Impl::Run(Exchange* exchange, milliseconds timeout,
                                 const ResponseHandler& on_response, const BodyHandler& on_body,
                                 Response* response) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    Hop hop = NewHop(&on_response, &on_body);
    std::string reason;
    const CURLcode rc = Send(exchange->target, exchange->headers, timeout, deadline, &hop, &reason);
    if (hop.thrown) std::rethrow_exception(hop.thrown);
    corvane::error err;
    if (exchange->HopEnded(hop, rc, reason, response, &err)) return err;
  }
}

corvane::error Client::Get(const Request& request, const ResponseHandler& on_response,
                           const BodyHandler& on_body, Response* response) {
  Response scratch;
  if (response == nullptr) response = &scratch;
  *response = Response{};
  Exchange exchange;
  if (std::string why = exchange.Begin(request, impl_->options.max_requests); !why.empty()) {
    return UrlError(request.url, why);
  }
  return impl_->Run(&exchange, request.timeout, on_response, on_body, response);
}

std::unique_ptr<Client::Pending> Client::Start(const Request& request, ResponseHandler on_response,
                                               BodyHandler on_body) {
  auto r = std::make_shared<StartedRequest>();
  r->on_response = std::move(on_response);
  r->on_body = std::move(on_body);
  r->timeout = request.timeout;
  std::unique_ptr<Pending> pending(new Pending(impl_.get(), r));
  if (std::string why = r->exchange.Begin(request, impl_->options.max_requests); !why.empty()) {
    r->result = UrlError(request.url, why);
    r->stage = StartedRequest::Stage::kDone;
    return pending;
  }
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.xfer_mu);
    if (!impl.xfer_thread.joinable() && !impl.no_thread) {
      if (impl.multi == nullptr) {
        impl.multi = curl_multi_init();
        if (impl.multi != nullptr) {
          curl_multi_setopt(impl.multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
          curl_multi_setopt(impl.multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                            static_cast<long>(kMaxHostConnections));
          curl_multi_setopt(impl.multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                            static_cast<long>(kMaxStreams));
        }
      }
      try {
        if (impl.multi == nullptr) throw std::system_error(ENOMEM, std::generic_category());
        impl.xfer_thread = threads::StartQuiet([&impl] { impl.RunTransfers(); });
      } catch (const std::system_error&) {
        impl.no_thread = true;
      }
    }
    if (impl.no_thread) {
      r->by_wait = true;
      return pending;
    }
    impl.queued.push_back(r);
  }
  curl_multi_wakeup(impl.multi);
  return pending;
}

Client::Pending::~Pending() {
  StartedRequest& r = *request_;
  if (r.by_wait) return;
  std::unique_lock lock(impl_->xfer_mu);
  using Stage = StartedRequest::Stage;
  if (r.stage == Stage::kQueued) {
    std::erase(impl_->queued, request_);
    r.stage = Stage::kGone;
    return;
  }
  if (r.stage != Stage::kOut) return;
  impl_->to_cut.push_back(request_);
  lock.unlock();
  curl_multi_wakeup(impl_->multi);
  lock.lock();
  impl_->xfer_cv.wait(lock, [&] { return r.stage == Stage::kDone || r.stage == Stage::kGone; });
}

corvane::error Client::Pending::Wait(Response* response) {
  Response scratch;
  if (response == nullptr) response = &scratch;
  StartedRequest& r = *request_;
  if (r.by_wait) {
    r.by_wait = false;  // sent: nothing left to give up
    *response = Response{};
    return impl_->Run(&r.exchange, r.timeout, r.on_response, r.on_body, response);
  }
  {
    std::unique_lock lock(impl_->xfer_mu);
    impl_->xfer_cv.wait(lock, [&] { return r.stage == StartedRequest::Stage::kDone; });
  }
  *response = std::move(r.response);
  if (r.thrown) std::rethrow_exception(r.thrown);
  return std::move(r.result);
}

void Client::Impl::RunTransfers() {
  using Stage = StartedRequest::Stage;
  for (;;) {
    std::vector<std::shared_ptr<StartedRequest>> cut, launch;
    {
      std::lock_guard lock(xfer_mu);
      if (closing) return;
      cut.swap(to_cut);
    }
    // Only this thread moves a request on from kOut.
    for (const auto& r : cut) {
      if (r->stage != Stage::kOut) continue;
      curl_multi_remove_handle(multi, r->easy.get());
      Finish(r.get(), Stage::kGone);
    }
    {
      std::lock_guard lock(xfer_mu);
      const int limit = multiplexed ? kMaxStreams : kMaxHostConnections;
      while (!queued.empty() && out < limit) {
        queued.front()->stage = Stage::kOut;
        launch.push_back(std::move(queued.front()));
        queued.pop_front();
        ++out;
      }
    }
    for (const auto& r : launch) {
      r->deadline = Clock::now() + r->timeout;
      Launch(r.get());
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      StartedRequest* r = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &r);
      curl_multi_remove_handle(multi, easy);
      std::string reason;
      if (rc != CURLE_OK) {
        reason = Reason(rc, easy, r->errbuf, r->hop, r->timeout, r->deadline);
      }
      HopDone(r, rc, std::move(reason));
    }
    if (!ended) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    ended = false;
  }
}

// Sends r's next hop; one that cannot be set up ends there.
void Client::Impl::Launch(StartedRequest* r) {
  std::string reason;
  CURLcode rc = CURLE_OUT_OF_MEMORY;
  try {
    // A handle of its own: one that ran in a multi handle keeps its receive
    // buffer through a reset and then refuses CURLOPT_BUFFERSIZE, and a new
    // one costs a multi handle nothing more.
    if (!r->easy) r->easy.reset(curl_easy_init());
    if (!r->easy) {
      reason = "out of memory";
    } else {
      r->hop = NewHop(&r->on_response, &r->on_body);
      r->errbuf[0] = '\0';
      CURL* c = r->easy.get();
      rc = Prepare(c, r->exchange.target, r->exchange.headers, r->timeout, r->deadline, &r->hop,
                   r->errbuf, &r->header_list, &reason);
      if (rc == CURLE_OK) {
        // Over TLS the first requests wait for the connection to tell
        // whether it multiplexes instead of each opening one of its own.
        Setter set(c);
        set(CURLOPT_PRIVATE, r)(CURLOPT_PIPEWAIT, 1L);
        rc = set.rc();
        if (rc != CURLE_OK)
          reason = std::string("setting up the request: ") + curl_easy_strerror(rc);
      }
      if (rc == CURLE_OK && curl_multi_add_handle(multi, c) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        reason = "could not start the request";
      }
    }
  } catch (...) {
    r->thrown = std::current_exception();
  }
  if (rc != CURLE_OK || r->thrown) HopDone(r, rc, std::move(reason));
}

void Client::Impl::HopDone(StartedRequest* r, CURLcode rc, std::string reason) {
  if (!r->thrown) r->thrown = r->hop.thrown;
  if (r->thrown) return Finish(r, StartedRequest::Stage::kDone);
  if (r->hop.headers_done) NoteVersion(r->easy.get());
  try {
    Response response;
    corvane::error err;
    if (r->exchange.HopEnded(r->hop, rc, reason, &response, &err)) {
      r->response = std::move(response);
      r->result = std::move(err);
      return Finish(r, StartedRequest::Stage::kDone);
    }
  } catch (...) {
    r->thrown = std::current_exception();
    return Finish(r, StartedRequest::Stage::kDone);
  }
  curl_easy_reset(r->easy.get());
  Launch(r);  // the redirect's target
}

void Client::Impl::Finish(StartedRequest* r, StartedRequest::Stage stage) {
  ended = true;
  r->easy.reset();
  r->header_list.reset();
  {
    std::lock_guard lock(xfer_mu);
    r->stage = stage;
    --out;
  }
  xfer_cv.notify_all();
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
