/*
 * Turns recorded authentication challenges into an Authorization header on a request. The
 * authorizer derives the endpoint from the request's path and matches handlers to its challenges
 * by scheme. The bearer handler reuses its cached token until the clock has passed the expiry;
 * after that it builds a query from the challenge's realm, fetches an answer through the client
 * and decodes it into a token and an expiry. Answers outside 200 to 399 go to the error reader,
 * which makes one error out of headers and body. Token and expiry are replaced together, under the
 * handler's lock, once a fetch has succeeded.
 */
#include "internal/notaryclient/token_handler.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/strutil/strutil.h"

namespace corvane::notaryclient {
namespace {

using json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

// Floor for a token's lifetime: an answer without "expires_in" counts as 0 and is raised to 60, as
// is a negative value.
constexpr int64_t kMinimumTokenLifetimeSeconds = 60;
// A token service's answer is a few kilobytes; more than this is not read.
constexpr size_t kMaxTokenResponseBytes = 1 << 20;
// Of an error answer only this much is read, as of the trust server's.
constexpr size_t kMaxErrorResponseBytes = 64 * 1024;
// Lifetimes beyond this are treated as this, keeping the expiry representable.
constexpr int64_t kMaxTokenLifetimeSeconds = int64_t{10} * 366 * 24 * 3600;

corvane::error Plain(std::string text) { return corvane::error::Plain(std::move(text)); }

// ---------------------------------------------------------------- JSON helpers

// Object member by name: an exact match first, else one differing only in
// letter case (token services are not consistent about it).
const json* Member(const json& object, std::string_view name) {
  // Gives null for anything but an object, so callers need not test the type first. The result
  // points into `object` and is valid only while that value lives. Keys are stored sorted, so
  // among several case variants the first in byte order wins: "TOKEN" before "Token".
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  if (it != object.end()) return &*it;
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (strutil::ToLower(m.key()) == strutil::ToLower(name)) return &*m;
  }
  return nullptr;
}

std::string JsonTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    // The integer and floating-point kinds share this name; the kinds that are left, binary and
    // discarded, do not come out of parsed JSON text.
    default:
      return "number";
  }
}

std::string QuoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // The tests use the unsigned value because plain char may be signed: byte 0xe9 would be negative
  // there and print as \xffffffe9 instead of '\xe9'. Quote and backslash are escaped as well, so
  // the quoted form stays unambiguous.
  if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

// A syntax error of `text` in a short form: where it broke, not the parser's
// internal wording.
std::string SyntaxErrorText(std::string_view text, const json::parse_error& e, bool eof_name) {
  // The parser counts bytes from 1, this text from 0: for `{x` it reports byte 2, which gives
  // offset 1 and names 'x'. Input that breaks off is reported past its last byte, hence the size
  // test, which also keeps text[pos] in range.
  size_t pos = e.byte == 0 ? 0 : e.byte - 1;
  if (pos >= text.size()) return eof_name ? "unexpected EOF" : "unexpected end of JSON input";
  return "invalid character " + QuoteChar(text[pos]) + " at offset " + std::to_string(pos);
}

// The JSON reader's text for a fault other than a syntax error (a number too
// large for a double), without its "[json.exception...] " identifier.
std::string ReaderFaultText(const json::exception& e) {
  std::string_view what = e.what();
  size_t end = what.find("] ");
  if (end != std::string_view::npos) what.remove_prefix(end + 2);
  return std::string(what);
}

// RFC 7235 token68: 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" )
// *"=". Nothing else may follow "Bearer " in the Authorization header: a
// blank, CR or LF would end the value and start other header fields.
bool IsToken68(std::string_view s) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                         c == '+' || c == '/';
    if (!allowed) break;
  }
  // At least one character must come before the padding: "==" fails here. "ab==" passes, while
  // "ab=c" stops at index 3 of 4 and is refused.
  if (i == 0) return false;
  while (i < s.size() && s[i] == '=') ++i;
  return i == s.size();
}

bool AllSpace(std::string_view s) {
  // Also true for an empty view, so an empty body and a blank one are treated alike.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// ---------------------------------------------------------------- registry errors

std::string StandardMessage(std::string_view code) {
  if (code == "UNAUTHORIZED") return "authentication required";
  if (code == "DENIED") return "requested access to the resource is denied";
  if (code == "TOOMANYREQUESTS") return "too many requests";
  if (code == "UNKNOWN") return "unknown error";
  return "";
}

// One registry error as it prints: "<code in lower case, blanks for
// underscores>: <message>".
std::string CodeErrorText(std::string_view code, std::string message) {
  std::string name = strutil::ToLower(code);
  std::replace(name.begin(), name.end(), '_', ' ');
  // The standard text is looked up by the code as received, so only upper-case codes find one.
  // "DENIED" without a message gives "denied: requested access to the resource is denied";
  // "NAME_UNKNOWN" has no standard text and gives just "name unknown".
  if (message.empty()) message = StandardMessage(code);
  if (message.empty()) return name;
  return name + ": " + message;
}

std::string UnexpectedBodyText(long status, std::string_view reason, std::string_view body) {
  return "error parsing HTTP " + std::to_string(status) + " response body: " + std::string(reason) +
         ": " + strutil::Quote(body);
}

// The errors a 4xx body gives: the "details" form, the registry error list,
// or (items empty, *unexpected set) the text of an unparsable body.
void ParseErrorBody(long status, std::string_view body, std::vector<std::string>* items,
                    std::string* unexpected) {
  // Given empty outputs, each path fills exactly one of them: `items` with at least one error, or
  // *unexpected. Callers tell the two cases apart by whether `items` is empty.
  json j;
  try {
    j = json::parse(body);
  } catch (const json::parse_error& e) {
    *unexpected = UnexpectedBodyText(status, SyntaxErrorText(body, e, false), body);
    return;
  } catch (const json::exception& e) {
    *unexpected = UnexpectedBodyText(status, ReaderFaultText(e), body);
    return;
  }
  if (j.is_object()) {
    const json* details = Member(j, "details");
    // A non-empty "details" string wins over an "errors" list, and its code is derived from the
    // status: {"details":"slow down"} with status 429 gives "toomanyrequests: slow down". An empty
    // or non-string one is passed over, and the list is read instead.
    if (details && details->is_string() && !details->get<std::string>().empty()) {
      std::string code = status == 401   ? "UNAUTHORIZED"
                         : status == 429 ? "TOOMANYREQUESTS"
                                         : "UNKNOWN";
      items->push_back(CodeErrorText(code, details->get<std::string>()));
      return;
    }
  }
  std::string type_error;
  std::vector<std::string> parsed;
  if (!j.is_object() && !j.is_null()) {
    type_error = "json: cannot unmarshal " + JsonTypeName(j) + " into an error list";
  } else if (const json* errors = j.is_object() ? Member(j, "errors") : nullptr;
             errors && !errors->is_null()) {
    if (!errors->is_array()) {
      type_error = "json: cannot unmarshal " + JsonTypeName(*errors) + " into field errors";
    } else {
      // Null entries are skipped. One entry of the wrong type discards those already parsed as
      // well, because type_error is tested before `parsed` below; the whole body is then quoted in
      // the error.
      for (const json& e : *errors) {
        if (e.is_null()) continue;
        if (!e.is_object()) {
          type_error = "json: cannot unmarshal " + JsonTypeName(e) + " into an error";
          break;
        }
        const json* code = Member(e, "code");
        const json* message = Member(e, "message");
        if (code && !code->is_string() && !code->is_null()) {
          type_error = "json: cannot unmarshal " + JsonTypeName(*code) + " into field code";
          break;
        }
        if (message && !message->is_string() && !message->is_null()) {
          type_error = "json: cannot unmarshal " + JsonTypeName(*message) + " into field message";
          break;
        }
        // A missing or null code counts as UNKNOWN, so an empty object in the list prints as
        // "unknown: unknown error".
        std::string code_text = code && code->is_string() ? code->get<std::string>() : "UNKNOWN";
        std::string message_text =
            message && message->is_string() ? message->get<std::string>() : "";
        parsed.push_back(CodeErrorText(code_text, message_text));
      }
    }
  }
  if (!type_error.empty()) {
    *unexpected = UnexpectedBodyText(status, type_error, body);
  } else if (parsed.empty()) {
    *unexpected = UnexpectedBodyText(status, "no error details found in HTTP response body", body);
  } else {
    *items = std::move(parsed);
  }
}

corvane::error JoinErrors(const std::vector<std::string>& items) {
  // A single error stands alone; several are listed one per line under a heading, with a line
  // break after the last as well. Callers pass at least one item.
  if (items.size() == 1) return Plain(items[0]);
  std::string text = "errors:\n";
  for (const auto& item : items) text += item + "\n";
  return Plain(text);
}

std::string StatusLine(const http::Response& response) {
  std::string reason = response.reason;
  // HTTP/2 carries no reason phrase, so the common 5xx phrases are supplied here. A status outside
  // the list, such as 505, then prints as its number alone.
  if (reason.empty()) {
    switch (response.status) {
      case 500:
        reason = "Internal Server Error";
        break;
      case 501:
        reason = "Not Implemented";
        break;
      case 502:
        reason = "Bad Gateway";
        break;
      case 503:
        reason = "Service Unavailable";
        break;
      case 504:
        reason = "Gateway Timeout";
        break;
      default:
        break;
    }
  }
  std::string line = std::to_string(response.status);
  if (!reason.empty()) line += " " + reason;
  return line;
}

// ---------------------------------------------------------------- time

// RFC 3339: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM).
bool ParseRfc3339(std::string_view s, TimePoint* out) {
  int64_t parsed_seconds = 0;
  int32_t nanos = 0;
  if (!strutil::ParseRfc3339(s, &parsed_seconds, &nanos)) return false;
  // The clock holds about the years 1678 to 2262: a date beyond is held at
  // its ends, less the longest token lifetime, so that neither this
  // conversion nor the expiry computed from it can overflow.
  constexpr int64_t kLimit =
      std::numeric_limits<int64_t>::max() / 1000000000 - kMaxTokenLifetimeSeconds - 1;
  // kLimit is 9223372036 - 316224000 - 1 = 8907148035 seconds. The final 1 leaves room for the
  // fraction added below, so even the latest start plus the longest lifetime fits into 64-bit
  // nanoseconds.
  const int64_t seconds = std::clamp<int64_t>(parsed_seconds, -kLimit, kLimit);
  *out = std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(nanos));
  return true;
}

// ---------------------------------------------------------------- query

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // isalnum is undefined for negative values, and the shift below must give an index from 0 to
    // 15, so the byte is taken as unsigned. "repository:a/b:pull" becomes
    // "repository%3Aa%2Fb%3Apull".
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

void SetHeader(http::Request* request, std::string_view name, std::string value) {
  auto& h = request->headers;
  for (auto it = h.begin(); it != h.end();) {
    if (strutil::ToLower(it->name) == strutil::ToLower(name)) {
      // An earlier value may hold a bearer token, so its bytes are overwritten before the entry is
      // erased. The loop goes on after a match: headers of this name in any letter case are all
      // removed, and the request ends up with exactly one.
      WipeString(&it->value);
      it = h.erase(it);
    } else {
      ++it;
    }
  }
  h.push_back({std::string(name), std::move(value)});
}

}  // namespace

// ---------------------------------------------------------------- secrets

void WipeString(std::string* s) {
  // clear() alone resets the length and leaves the bytes in memory, and a plain memset could be
  // optimised away; OPENSSL_cleanse is not. It has to run first, while size() still tells how much
  // to overwrite.
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
  // The standard leaves the content of a moved-from string unspecified; wiping it makes sure that
  // `other` reports empty() afterwards.
  other.Wipe();
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  // Without this test a self-move would wipe the very value it is meant to keep. The old value is
  // wiped before the assignment, which could otherwise release its buffer with the text still in
  // it.
  if (this != &other) {
    Wipe();
    value_ = std::move(other.value_);
    other.Wipe();
  }
  return *this;
}

void SecretString::Assign(std::string value) {
  Wipe();
  value_ = std::move(value);
}

void SecretString::Wipe() { WipeString(&value_); }

// ---------------------------------------------------------------- responses

corvane::error HandleErrorResponse(const http::Response& response, std::string_view body) {
  const long status = response.status;
  if (status < 400 || status > 499) {
    return Plain("received unexpected HTTP status: " + StatusLine(response));
  }
  std::vector<std::string> items;
  std::string unexpected;
  if (status == 401) {
    // The first bearer challenge with a known error code decides, and later ones are not looked
    // at. Challenges of another scheme, without an "error" parameter or with an unknown code are
    // skipped; if none is left, the body alone gives the error.
    for (const Challenge& c : ResponseChallenges(status, response.headers)) {
      if (c.scheme != "bearer") continue;
      auto error = c.parameters.find("error");
      if (error == c.parameters.end()) continue;
      std::string code;
      if (error->second == "invalid_token") code = "UNAUTHORIZED";
      if (error->second == "insufficient_scope") code = "DENIED";
      if (code.empty()) continue;
      auto description = c.parameters.find("error_description");
      items.push_back(CodeErrorText(
          code, description != c.parameters.end() ? description->second : std::string()));
      // The body's errors follow the one from the header. A body that cannot be read adds its
      // parse text instead, so this branch always reports at least two items and takes the list
      // form.
      std::vector<std::string> from_body;
      ParseErrorBody(status, body, &from_body, &unexpected);
      if (from_body.empty()) from_body.push_back(unexpected);
      items.insert(items.end(), from_body.begin(), from_body.end());
      return JoinErrors(items);
    }
  }
  ParseErrorBody(status, body, &items, &unexpected);
  if (!items.empty()) return JoinErrors(items);
  // A 401 without readable errors in its body gives "unauthorized: authentication required" and
  // drops the parse text; other 4xx answers return that text, with the body quoted.
  if (status == 401) return Plain(CodeErrorText("UNAUTHORIZED", ""));
  return Plain(unexpected);
}

corvane::error DecodeTokenResponse(std::string_view body, TimePoint now, SecretString* token,
                                   TimePoint* expiry) {
  auto fail = [](const std::string& why) {
    return Plain("unable to decode token response: " + why);
  };
  // Without this test a blank body would be reported as "unexpected EOF", the wording for a value
  // that breaks off; plain "EOF" tells that nothing was sent.
  if (AllSpace(body)) return fail("EOF");
  json j;
  try {
    // Reads the first JSON value; whatever follows it is ignored. Parsed in
    // place, so that no stray copy of the token is left behind.
    nlohmann::detail::json_sax_dom_parser<json> dom(j, true);
    json::sax_parse(body.begin(), body.end(), &dom, json::input_format_t::json, /*strict=*/false);
  } catch (const json::parse_error& e) {
    return fail(SyntaxErrorText(body, e, true));
  } catch (const json::exception& e) {
    return fail(ReaderFaultText(e));
  }
  // Overwrites the string members of the answer on each way out from here, failed checks included;
  // the json value's own destructor would only free them. `wiper` is declared after `j` and
  // therefore destroyed before it, while the members still exist.
  struct Wiper {
    json* j;
    ~Wiper() {
      if (!j->is_object()) return;
      for (auto& [name, v] : j->items()) {
        if (v.is_string()) WipeString(&v.get_ref<std::string&>());
      }
    }
  } wiper{&j};
  // A bare null is let through like an empty object: every lookup in it finds nothing, and it
  // fails further down for want of a token, not as a type error.
  if (!j.is_object() && !j.is_null()) {
    return fail("json: cannot unmarshal " + JsonTypeName(j) + " into a token response");
  }
  auto text = [&](std::string_view name, std::string* out) -> corvane::error {
    const json* v = Member(j, name);
    // Missing and null both succeed and leave *out as it was, so an absent field reads as an empty
    // string.
    if (!v || v->is_null()) return {};
    if (!v->is_string()) {
      return fail("json: cannot unmarshal " + JsonTypeName(*v) + " into field " +
                  std::string(name) + " of type string");
    }
    *out = v->get<std::string>();
    return {};
  };
  std::string tok, access_tok, refresh, issued;
  SecretString guard_tok, guard_access, guard_refresh;
  corvane::error err = text("token", &tok);
  // Each value moves into its guard before the next field is read, so a type error in a later
  // field still wipes the earlier ones. Once `err` is set the remaining fields are skipped, and
  // the first fault is the one returned. The refresh token is read only to check its type.
  guard_tok.Assign(std::move(tok));
  if (!err) err = text("access_token", &access_tok);
  guard_access.Assign(std::move(access_tok));
  if (!err) err = text("refresh_token", &refresh);
  guard_refresh.Assign(std::move(refresh));
  if (!err) err = text("issued_at", &issued);
  if (err) return err;

  int64_t expires_in = 0;
  if (const json* v = Member(j, "expires_in"); v && !v->is_null()) {
    // An unsigned value above the int64 maximum is refused here, as the cast below would turn it
    // negative. A number written as 3600.0 is stored as floating point and refused too, with its
    // text in the error.
    if (v->is_number_integer() &&
        (!v->is_number_unsigned() ||
         v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      expires_in =
          v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>()) : v->get<int64_t>();
    } else if (v->is_number()) {
      return fail("json: cannot unmarshal number " + v->dump() +
                  " into field expires_in of type int");
    } else {
      return fail("json: cannot unmarshal " + JsonTypeName(*v) +
                  " into field expires_in of type int");
    }
  }
  TimePoint start = now;
  // A missing, null or empty "issued_at" leaves `start` at `now`; one that cannot be parsed fails
  // the whole answer. A token issued at 10:00:00 for 300 seconds expires at 10:05:00, however late
  // the answer arrives.
  if (!issued.empty() && !ParseRfc3339(issued, &start)) {
    return fail("parsing time " + strutil::Quote(issued) + ": not in RFC 3339 form");
  }

  // An empty "access_token" counts as absent, and "token" is used in its place.
  SecretString chosen = std::move(guard_access.empty() ? guard_tok : guard_access);
  if (chosen.empty()) return Plain("authorization server did not include a token in the response");
  if (!IsToken68(chosen.value())) {
    return Plain(
        "authorization server returned a token that is not valid in an Authorization "
        "header");
  }
  // A lifetime of 10 becomes 60 and one of 1000000000000 becomes 316224000, the bound that
  // ParseRfc3339 leaves room for. The outputs are written only after this point, so a failed
  // decode leaves the caller's values untouched.
  expires_in = std::clamp(expires_in, kMinimumTokenLifetimeSeconds, kMaxTokenLifetimeSeconds);
  *token = std::move(chosen);
  *expiry = start + std::chrono::seconds(expires_in);
  return {};
}

std::string TokenRequestQuery(std::string_view realm_query, const std::string& service,
                              const std::string& scope) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t pos = 0;
  // For "a=1&b=2" the first round takes "a=1" and sets pos to 4; the second finds no "&", takes
  // the rest and sets pos to 8, one past the size of 7, which ends the loop. An empty query runs
  // one round with an empty pair, which is skipped.
  while (pos <= realm_query.size()) {
    size_t amp = realm_query.find('&', pos);
    std::string_view pair =
        realm_query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    pos = amp == std::string_view::npos ? realm_query.size() + 1 : amp + 1;
    // Pairs with a semicolon or a bad escape are dropped, as query parsers do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string name, value, bad_escape;
    // Without "=" the whole piece is the name, as substr with npos runs to the end, and the value
    // stays empty: "a" is sent as "a=".
    if (!strutil::FormDecode(pair.substr(0, eq), &name, &bad_escape)) continue;
    if (eq != std::string_view::npos &&
        !strutil::FormDecode(pair.substr(eq + 1), &value, &bad_escape)) {
      continue;
    }
    params.emplace_back(std::move(name), std::move(value));
  }
  if (!service.empty()) params.emplace_back("service", service);
  params.emplace_back("scope", scope);
  // The sort must be stable so that equal names keep their order: a scope already in the realm
  // stays ahead of the one added here. Realm query "z=1&scope=x" without a service gives
  // "scope=x&scope=repository%3An%3Apull&z=1" for repository n.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

corvane::error CheckScheme(const Url& url, const std::string& raw_url) {
  if (url.scheme == "http" || url.scheme == "https") return {};
  return corvane::error::Url("Get " + strutil::Quote(raw_url) + ": unsupported protocol scheme " +
                                   strutil::Quote(url.scheme));
}

// ---------------------------------------------------------------- handlers

TokenHandler::TokenHandler(std::shared_ptr<http::Client> client, const std::string& repository_name,
                           Clock now)
    : client_(std::move(client)),
      scope_(strutil::Sprintf("%s:%s:%s", "repository", repository_name, "pull")),
      now_(std::move(now)) {}

corvane::error TokenHandler::AuthorizeRequest(
    http::Request* request, const std::map<std::string, std::string>& parameters) {
  std::lock_guard lock(mu_);
  // A token is still used at the exact moment of its expiry. `parameters` matter only when a fetch
  // is due: until then, the cached token answers a challenge whatever realm or service it names.
  if (now_() > expiry_) {
    SecretString token;
    TimePoint expiry;
    // Fetched into locals, so that a failure leaves the cached pair as it was; the expiry is still
    // in the past, and the next request tries again.
    if (corvane::error err = FetchToken(parameters, &token, &expiry)) return err;
    token_ = std::move(token);
    expiry_ = expiry;
  }
  SetHeader(request, "Authorization", "Bearer " + token_.value());
  return {};
}

corvane::error TokenHandler::FetchToken(const std::map<std::string, std::string>& parameters,
                                        SecretString* token, TimePoint* expiry) {
  auto realm = parameters.find("realm");
  if (realm == parameters.end()) return Plain("no realm specified for token auth challenge");
  Url realm_url;
  if (corvane::error err = ParseUrl(realm->second, &realm_url)) {
    return Plain(strutil::Sprintf("invalid token auth challenge realm: %s", err.Text()));
  }
  auto service = parameters.find("service");
  const std::string query = TokenRequestQuery(
      realm_url.raw_query, service != parameters.end() ? service->second : "", scope_);
  // Rebuilt from its parts: user information in the realm is dropped, so that
  // the request carries no credentials of any kind.
  std::string url = realm_url.scheme.empty()
                        ? realm_url.path + "?" + query
                        : realm_url.scheme + "://" + realm_url.host + realm_url.path + "?" + query;
  // Also stops a realm without a scheme before anything is sent; the address built for it from
  // path and query then serves only the error text.
  if (corvane::error err = CheckScheme(realm_url, url)) return err;

  std::string body;
  bool too_big = false;
  size_t cap = kMaxTokenResponseBytes;
  http::Response response;
  corvane::error err = client_->Get(
      http::Request{url, {}, kTokenTimeout},
      [&](const http::Response& r) {
        if (r.status < 200 || r.status > 399) cap = kMaxErrorResponseBytes;
        return true;
      },
      [&](std::string_view chunk) -> corvane::error {
        // Keeps the first `cap` bytes and ends the transfer by failing: with a cap of 65536 and
        // 60000 bytes held, a chunk of 10000 adds 5536. too_big marks this failure as the
        // handler's own, so that the status and the kept part can still be evaluated below.
        if (body.size() + chunk.size() > cap) {
          body.append(chunk.substr(0, cap - body.size()));
          too_big = true;
          return Plain("token response too large");
        }
        body.append(chunk);
        return {};
      },
      &response);
  // The body may hold a token, so it is wiped on each return from here on, once the result has
  // been built from it. `body` is declared earlier and therefore still exists when this destructor
  // runs.
  struct BodyWiper {
    std::string* body;
    ~BodyWiper() { WipeString(body); }
  } wipe_body{&body};
  if (err && !too_big) return err;

  // The status is tested before the size: an oversized error answer is still reported from the
  // part that was kept, while an oversized success is refused, because its JSON is cut off and
  // would only give a misleading syntax error.
  if (response.status < 200 || response.status > 399) return HandleErrorResponse(response, body);
  if (too_big) {
    return Plain("unable to decode token response: body larger than " +
                 std::to_string(kMaxTokenResponseBytes) + " bytes");
  }
  // The clock is read after the transfer, so without "issued_at" the lifetime counts from the
  // arrival of the answer.
  return DecodeTokenResponse(body, now_(), token, expiry);
}

corvane::error BasicHandler::AuthorizeRequest(http::Request*,
                                              const std::map<std::string, std::string>&) {
  // Failing instead of leaving the request alone means that a recorded basic challenge stops the
  // request: ModifyRequest returns the first handler error.
  return Plain("no basic auth credentials");
}

Authorizer::Authorizer(std::shared_ptr<const ChallengeManager> challenges,
                       std::vector<std::shared_ptr<AuthHandler>> handlers)
    : challenges_(std::move(challenges)), handlers_(std::move(handlers)) {}

bool EndpointPath(std::string_view path, std::string* endpoint) {
  // "/v2/" is looked for first, even when "/v1/" comes earlier in the path: "/v1/v2/x" gives
  // "/v1/v2/", and "/hub/v1/x" gives "/hub/v2/". The slash after the version is required, so a
  // path ending in "/v2" does not match.
  if (size_t v2 = path.find("/v2/"); v2 != std::string_view::npos) {
    *endpoint = std::string(path.substr(0, v2 + 4));
    return true;
  }
  if (size_t v1 = path.find("/v1/"); v1 != std::string_view::npos) {
    *endpoint = std::string(path.substr(0, v1)) + "/v2/";
    return true;
  }
  return false;
}

corvane::error Authorizer::ModifyRequest(http::Request* request) {
  Url url;
  if (corvane::error err = ParseUrl(request->url, &url)) return err;
  std::string endpoint;
  // A path outside both API versions is no error: the request goes on unchanged, without
  // authorization.
  if (!EndpointPath(url.path, &endpoint)) return {};
  std::vector<Challenge> challenges = challenges_->GetChallenges(url, endpoint);
  // The order of the handlers outranks that of the challenges: the first handler sees all
  // challenges before the second sees any. Two challenges of one scheme run the same handler
  // twice, and for bearer the later header replaces the earlier. With no matching challenge the
  // request is left as it is.
  for (const auto& handler : handlers_) {
    for (const Challenge& c : challenges) {
      if (c.scheme != handler->Scheme()) continue;
      if (corvane::error err = handler->AuthorizeRequest(request, c.parameters)) return err;
    }
  }
  return {};
}

}  // namespace corvane::notaryclient
