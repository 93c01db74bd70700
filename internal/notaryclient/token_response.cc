/*
 * Decodes a token service's JSON answer into a bearer token and the time it expires.
 * DecodeTokenResponse parses the body, checks the type of each field it reads, picks the token and
 * tests its form, and only then works out the expiry from the issue time and a clamped lifetime.
 * Both outputs are written at the very end, so a failure leaves the caller's values alone. Wiper
 * and the SecretString guards clear token text on the way out and must be declared before the
 * returns they cover.
 */
#include "internal/notaryclient/token_response.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/notaryclient/json_texts.h"
#include "internal/strutil/strutil.h"

namespace corvane::notaryclient {
namespace {

using json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

// Also the lifetime used when "expires_in" is missing, zero or negative.
constexpr int64_t kMinimumTokenLifetimeSeconds = 60;
// Lifetimes beyond this are treated as this, keeping the expiry representable.
constexpr int64_t kMaxTokenLifetimeSeconds = int64_t{10} * 366 * 24 * 3600;

// RFC 7235 token68: 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" )
// *"=". Nothing else may follow "Bearer " in the Authorization header: a
// blank, CR or LF would end the value and start other header fields.
bool IsToken68(std::string_view s) {
  // Counts the leading token characters, then the "=" padding, and accepts only if that reaches
  // the end: "ab==" passes, while "a=b" stops at index 2 of 3 and fails.
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                         c == '+' || c == '/';
    if (!allowed) break;
  }
  // Padding alone, such as "=", is no token.
  if (i == 0) return false;
  while (i < s.size() && s[i] == '=') ++i;
  return i == s.size();
}

bool AllSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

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
  // kLimit works out to 8907148035 s. A date in the year 9999 is held there, and adding the
  // longest lifetime of 316224000 s gives 9223372035, one second below the clock's last whole
  // second, which leaves room for the fraction.
  const int64_t seconds = std::clamp<int64_t>(parsed_seconds, -kLimit, kLimit);
  *out = std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(nanos));
  return true;
}

}  // namespace

corvane::error DecodeTokenResponse(std::string_view body, TimePoint now, SecretString* token,
                                   TimePoint* expiry) {
  auto fail = [](const std::string& why) {
    return corvane::error::Plain("unable to decode token response: " + why);
  };
  // An empty or blank body holds no JSON value and is reported as EOF before the parser runs.
  if (AllSpace(body)) return fail("EOF");
  json j;
  try {
    // Reads the first JSON value; whatever follows it is ignored. Parsed in
    // place, so that no stray copy of the token is left behind.
    nlohmann::detail::json_sax_dom_parser<json> dom(j, true);
    // The result need not be tested: the handler was built with exceptions on (the `true` above),
    // so a syntax error throws.
    json::sax_parse(body.begin(), body.end(), &dom, json::input_format_t::json, /*strict=*/false);
  } catch (const json::parse_error& e) {
    return fail(SyntaxErrorText(body, e, true));
  } catch (const json::exception& e) {
    return fail(ReaderFaultText(e));
  }
  // Wipes the object's top-level strings, where the token fields sit, at each return from here on.
  // get_ref reaches the stored string itself; get would wipe only a copy.
  struct Wiper {
    json* j;
    ~Wiper() {
      if (!j->is_object()) return;
      for (auto& [name, v] : j->items()) {
        if (v.is_string()) WipeString(&v.get_ref<std::string&>());
      }
    }
  } wiper{&j};
  // A JSON null passes as an answer without fields and fails further down for lack of a token.
  if (!j.is_object() && !j.is_null()) {
    return fail("json: cannot unmarshal " + JsonTypeName(j) + " into a token response");
  }
  // A missing or null field leaves *out empty and is no error; only a value of another type fails.
  auto text = [&](std::string_view name, std::string* out) -> corvane::error {
    const json* v = Member(j, name);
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
  // Each text moves into its guard before the next field is read, so the early return on `err`
  // also wipes the ones already read.
  guard_tok.Assign(std::move(tok));
  if (!err) err = text("access_token", &access_tok);
  guard_access.Assign(std::move(access_tok));
  // Read only so that a wrong type fails the answer; its value is not used afterwards.
  if (!err) err = text("refresh_token", &refresh);
  guard_refresh.Assign(std::move(refresh));
  if (!err) err = text("issued_at", &issued);
  if (err) return err;

  int64_t expires_in = 0;
  if (const json* v = Member(j, "expires_in"); v && !v->is_null()) {
    // is_number_integer also holds for unsigned values, so those above the int64_t maximum are
    // kept out before the cast. They and fractions such as 60.5 fail as numbers that do not fit.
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
  // An empty "issued_at" counts as missing and the lifetime starts at `now`; any other text that
  // cannot be parsed fails the whole answer.
  if (!issued.empty() && !ParseRfc3339(issued, &start)) {
    return fail("parsing time " + strutil::Quote(issued) + ": not in RFC 3339 form");
  }

  // An "access_token" that is missing, null or empty gives way to "token".
  SecretString chosen = std::move(guard_access.empty() ? guard_tok : guard_access);
  if (chosen.empty())
    return corvane::error::Plain("authorization server did not include a token in the response");
  if (!IsToken68(chosen.value())) {
    return corvane::error::Plain(
        "authorization server returned a token that is not valid in an Authorization "
        "header");
  }
  // A lifetime of 30 becomes 60, so a token issued at 12:00:00 expires at 12:01:00. The upper
  // bound is the one the date limit in ParseRfc3339 counts on to keep the sum below from
  // overflowing.
  expires_in = std::clamp(expires_in, kMinimumTokenLifetimeSeconds, kMaxTokenLifetimeSeconds);
  *token = std::move(chosen);
  *expiry = start + std::chrono::seconds(expires_in);
  return {};
}

}  // namespace corvane::notaryclient
