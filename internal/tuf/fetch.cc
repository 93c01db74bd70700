/*
 * Builds the URL of a metadata file, starts the request and turns its outcome into a body or an
 * error with the user's text. Fetch is Start followed at once by Wait; a caller that wants
 * requests to overlap calls Start for several and waits later. The body is collected in the
 * Request that the PendingFetch owns, and Answer judges error, status and length before Wait hands
 * the bytes out.
 */
#include "internal/tuf/fetch.h"

#include <nlohmann/json.hpp>

#include "internal/log/log.h"
#include "internal/strutil/strutil.h"
#include "internal/strutil/url.h"
#include "internal/tuf/canonical.h"

namespace corvane::tuf {
namespace {

// The text of the single error detail of a trust server error body, or ""
// when there is not exactly one. A body that was not kept whole (longer than
// kMaxErrorBodySize) is not read at all.
std::string SingleErrorDetail(const RemoteResponse& resp, std::string_view body) {
  if (resp.cut) return {};
  nlohmann::json doc;
  if (ParseJson(body, &doc)) return {};
  if (!doc.is_object()) return {};
  auto errors = doc.find("errors");
  if (errors == doc.end() || !errors->is_array() || errors->size() != 1) return {};
  const auto& only = (*errors)[0];
  if (!only.is_object()) return {};
  auto detail = only.find("detail");
  if (detail == only.end() || !detail->is_string()) return {};
  return detail->get<std::string>();
}

}  // namespace

std::string UrlHost(const std::string& url) {
  strutil::Url parts;
  std::string why;
  return strutil::SplitUrl(url, &parts, &why) ? parts.host : std::string();
}

corvane::error Fetcher::Fetch(const std::string& file, int64_t max_bytes, bool is_root,
                              SharedText* body, int64_t size_hint) const {
  return Start(file, max_bytes, is_root, size_hint).Wait(body);
}

PendingFetch Fetcher::Start(const std::string& file, int64_t max_bytes, bool is_root,
                            int64_t size_hint) const {
  std::string url = server_url_ + "/v2/" + gun_ + "/_trust/tuf/" + file;
  log::Debug("downloading ", url);
  // Answer later casts the cap to size_t, where a negative value would become a huge one, so it is
  // raised to zero first.
  if (max_bytes < 0) max_bytes = 0;
  PendingFetch pending;
  // This is a bare pointer, so the Fetcher has to stay alive and in place until Wait has run.
  pending.fetcher_ = this;
  pending.file_ = file;
  pending.max_bytes_ = max_bytes;
  pending.is_root_ = is_root;
  pending.request_ = std::make_unique<PendingFetch::Request>();
  pending.request_->get = remote_->Start(url, max_bytes, size_hint, &pending.request_->body);
  return pending;
}

corvane::error PendingFetch::Wait(SharedText* body) {
  // Taking the request out leaves the PendingFetch empty, so a second Wait would find no request
  // to use.
  const std::unique_ptr<Request> request = std::move(request_);
  RemoteResponse resp;
  corvane::error err = request->get->Wait(&resp);
  // The get was given a pointer to the body sink, so it ends before the bytes are moved out of
  // that sink.
  request->get.reset();
  PaddedBuffer& bytes = request->body.bytes;
  if (auto failure = fetcher_->Answer(file_, max_bytes_, is_root_, std::move(err), resp, &bytes)) {
    return failure;
  }
  *body = Share(std::move(bytes));
  return {};
}

corvane::error Fetcher::Answer(const std::string& file, int64_t max_bytes, bool is_root,
                               corvane::error err, const RemoteResponse& resp,
                               PaddedBuffer* body) const {
  using Code = corvane::error::Code;
  auto fail = [](std::string text, Code code) {
    return corvane::error::Plain(std::move(text)).WithCode(code);
  };
  if (err) {
    std::string text = err.Text();
    if (err.IsTransport()) {
      std::string decoded, why;
      // Form decoding turns "%20" and "+" into spaces; a text that does not decode is logged and
      // shown as it came.
      if (strutil::FormDecode(text, &decoded, &why)) {
        text = std::move(decoded);
      } else {
        log::Logf(log::Level::kError, "unescape network error message failed: %s", why);
      }
    }
    return fail(text, Code::kTransport);
  }

  switch (resp.status) {
    case 200:
      break;
    case 404: {
      if (is_root) {
        return fail(
            strutil::Sprintf("%s does not have trust data for %s", UrlHost(server_url_), gun_),
            Code::kNotFound);
      }
      std::string name = file;
      // The message names the role, not the file: "snapshot.json" is shown as "snapshot".
      if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
        name.resize(name.size() - 5);
      }
      return fail(
          strutil::Sprintf("%s trust data unavailable.  Has a notary repository been initialized?",
                           name),
          Code::kNotFound);
    }
    case 401:
      return fail("you are not authorized to perform this operation: server returned 401.",
                  Code::kUnavailable);
    case 400: {
      std::string detail = SingleErrorDetail(resp, body->view());
      return corvane::error::Plain(detail.empty() ? "trust server rejected operation." : detail);
    }
    default:
      return fail(strutil::Sprintf("unable to reach trust server at this time: %d.",
                                   static_cast<int64_t>(resp.status)),
                  Code::kUnavailable);
  }
  // A length declared above the cap is an error, while surplus bytes that arrived without such a
  // declaration are cut off below. With a cap of 100, a declared 101 fails, but 101 received bytes
  // become 100.
  if (resp.declared_length > max_bytes) {
    return corvane::error::Plain("trust server returned a bad response.");
  }
  if (static_cast<int64_t>(body->size()) > max_bytes) body->Resize(static_cast<size_t>(max_bytes));
  return {};
}

}  // namespace corvane::tuf
