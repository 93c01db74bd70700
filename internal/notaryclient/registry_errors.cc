/*
 * Turns the answer to a failed request into one plain error text. HandleErrorResponse picks the
 * source: the status line outside 4xx, a bearer challenge's OAuth error followed by the body's
 * errors for a 401 that carries one, otherwise the JSON body alone. ParseErrorBody yields either a
 * list of items or one text about an unusable body, never both, and its caller decides which is
 * shown. CodeErrorText gives the items their common form and JoinErrors makes one error of them.
 */
#include "internal/notaryclient/registry_errors.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/notaryclient/challenge.h"
#include "internal/notaryclient/json_texts.h"
#include "internal/strutil/strutil.h"

namespace corvane::notaryclient {
namespace {

using json = nlohmann::json;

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
  // The name comes from the code even when the code is not a known one: "DENIED" without a message
  // gives "denied: requested access to the resource is denied", while "MANIFEST_UNKNOWN" has no
  // standard message and gives just "manifest unknown".
  std::string name = strutil::ToLower(code);
  std::replace(name.begin(), name.end(), '_', ' ');
  if (message.empty()) message = StandardMessage(code);
  if (message.empty()) return name;
  return name + ": " + message;
}

// Quotes the body whole; for token requests FetchToken has already cut an error body to 64 KiB.
std::string UnexpectedBodyText(long status, std::string_view reason, std::string_view body) {
  return "error parsing HTTP " + std::to_string(status) + " response body: " + std::string(reason) +
         ": " + strutil::Quote(body);
}

// The errors a 4xx body gives: the "details" form, the registry error list,
// or (items empty, *unexpected set) the text of an unparsable body.
void ParseErrorBody(long status, std::string_view body, std::vector<std::string>* items,
                    std::string* unexpected) {
  json j;
  // parse_error derives from json::exception, so its handler has to stand first or the general one
  // would take syntax errors too.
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
    // An empty "details" counts as absent and leaves the decision to the "errors" list; a
    // non-empty one ends the parsing here, and the list is not read.
    if (details && details->is_string() && !details->get<std::string>().empty()) {
      // The "details" form has no code of its own, so the status supplies one: 429 with "slow
      // down" prints "toomanyrequests: slow down", and a 404 would print "unknown: slow down".
      std::string code = status == 401   ? "UNAUTHORIZED"
                         : status == 429 ? "TOOMANYREQUESTS"
                                         : "UNKNOWN";
      items->push_back(CodeErrorText(code, details->get<std::string>()));
      return;
    }
  }
  // Once set, this outweighs everything in `parsed`: a single entry of the wrong type discards the
  // good entries before it, and the whole body is reported instead.
  std::string type_error;
  std::vector<std::string> parsed;
  if (!j.is_object() && !j.is_null()) {
    type_error = "json: cannot unmarshal " + JsonTypeName(j) + " into an error list";
  } else if (const json* errors = j.is_object() ? Member(j, "errors") : nullptr;
             errors && !errors->is_null()) {
    if (!errors->is_array()) {
      type_error = "json: cannot unmarshal " + JsonTypeName(*errors) + " into field errors";
    } else {
      for (const json& e : *errors) {
        // Null entries are skipped without an error; a list of nothing but nulls leaves `parsed`
        // empty and ends as "no error details found".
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
        // A missing or null code reads as UNKNOWN, so an empty object in the list prints "unknown:
        // unknown error".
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

// A single item stands alone without the heading. Several are listed under "errors:", each ending
// in a newline, the last one included.
corvane::error JoinErrors(const std::vector<std::string>& items) {
  if (items.size() == 1) return corvane::error::Plain(items[0]);
  std::string text = "errors:\n";
  for (const auto& item : items) text += item + "\n";
  return corvane::error::Plain(text);
}

std::string StatusLine(const http::Response& response) {
  std::string reason = response.reason;
  // HTTP/2 answers carry no reason phrase, so the common 5xx ones are filled in here; other
  // statuses print as the bare number.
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

}  // namespace

corvane::error HandleErrorResponse(const http::Response& response, std::string_view body) {
  const long status = response.status;
  // The body is not looked at outside 4xx: a 503 without a reason phrase gives "received
  // unexpected HTTP status: 503 Service Unavailable".
  if (status < 400 || status > 499) {
    return corvane::error::Plain("received unexpected HTTP status: " + StatusLine(response));
  }
  std::vector<std::string> items;
  std::string unexpected;
  if (status == 401) {
    // The first bearer challenge with a known OAuth error decides the result, as the loop body
    // returns at its end; challenges after it are not examined.
    for (const Challenge& c : ResponseChallenges(status, response.headers)) {
      if (c.scheme != "bearer") continue;
      auto error = c.parameters.find("error");
      if (error == c.parameters.end()) continue;
      std::string code;
      if (error->second == "invalid_token") code = "UNAUTHORIZED";
      if (error->second == "insufficient_scope") code = "DENIED";
      // Other OAuth errors, such as invalid_request, map to no code; the next challenge is tried,
      // and after the last one the body alone decides.
      if (code.empty()) continue;
      auto description = c.parameters.find("error_description");
      items.push_back(CodeErrorText(
          code, description != c.parameters.end() ? description->second : std::string()));
      std::vector<std::string> from_body;
      ParseErrorBody(status, body, &from_body, &unexpected);
      // The body's own errors follow the challenge's, or the text saying why it had none, so the
      // joined list has at least two items here and prints under "errors:".
      if (from_body.empty()) from_body.push_back(unexpected);
      items.insert(items.end(), from_body.begin(), from_body.end());
      return JoinErrors(items);
    }
  }
  ParseErrorBody(status, body, &items, &unexpected);
  if (!items.empty()) return JoinErrors(items);
  // A 401 whose body gives no items falls back to the standard text, and the reason left in
  // `unexpected` is dropped. Other 4xx answers report that reason.
  if (status == 401) return corvane::error::Plain(CodeErrorText("UNAUTHORIZED", ""));
  return corvane::error::Plain(unexpected);
}

}  // namespace corvane::notaryclient
