/*
 * Builds the text of a log line by appending to one string. Format gathers an entry's fields into
 * a JSON object and writes it with AppendJson, which calls itself for nested values and uses
 * AppendJsonString for keys and strings and AppendNumber for floats. Level, message and time then
 * follow as plain strings. A float that JSON cannot hold makes the whole chain return false, and
 * the caller's line is set only once everything has succeeded.
 */
#include "internal/logutils/json_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <variant>

#include "internal/log/local_time.h"
#include "internal/strutil/strutil.h"

namespace corvane::logutils {
namespace {

// Writes the shortest digits that read back as the same double, since to_chars gets no precision.
// A whole value has no fraction: 100.0 becomes 100.
bool AppendNumber(double v, std::string* out, std::string* err) {
  if (std::isnan(v) || std::isinf(v)) {
    *err = std::string("json: unsupported value: ") +
           (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    return false;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Fixed notation is kept to magnitudes from 1e-6 up to but not including 1e21, which also bounds
  // its length well within buf. Zero needs its own test, or it would count as tiny and come out as
  // 0e+00.
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = sci ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // 1e-07 reads better as 1e-7.
  const size_t n = s.size();
  // Only negative exponents can have a leading zero here, because positive ones start at 21; e-10
  // has none and stays as it is.
  if (sci && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  *out += s;
  return true;
}

// Printable ASCII that JSON strings carry as it is (not ", \\, <, > or &).
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  // Entries from 0x80 up stay false, so a byte of a multi-byte character ends the plain run and
  // goes to the decoder.
  for (int c = 0x20; c < 0x80; ++c)
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

}  // namespace

void AppendJsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Copy a run of characters that need no escape in one go.
    size_t end = i;
    while (end < s.size() && kPlain[static_cast<unsigned char>(s[end])]) ++end;
    if (end > i) {
      out->append(s.data() + i, end - i);
      i = end;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            *out += "\\u00";
            out->push_back(strutil::kHexDigits[c >> 4]);
            out->push_back(strutil::kHexDigits[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t r = 0;
    const size_t n = strutil::DecodeRune(s, i, &r);
    // A length of 0 marks bytes that do not decode. Only one byte is skipped, so a valid character
    // right after a bad byte is still found.
    if (n == 0) {
      *out += "\\ufffd";
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      *out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out->append(s.substr(i, n));
      i += n;
    }
  }
  out->push_back('"');
}

bool AppendJson(const nlohmann::json& value, std::string* out, std::string* err) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    // A discarded value, which the library uses for failed parses, is written as null and is no
    // error.
    case Type::discarded:
      *out += "null";
      return true;
    case Type::boolean:
      *out += value.get<bool>() ? "true" : "false";
      return true;
    case Type::number_integer:
      *out += std::to_string(value.get<int64_t>());
      return true;
    // Kept apart from the signed case so that values above the int64_t maximum print exactly.
    case Type::number_unsigned:
      *out += std::to_string(value.get<uint64_t>());
      return true;
    case Type::number_float:
      // The only leaf that can fail. The false passes up through each enclosing array and object
      // and leaves *out half written, so a caller must throw that text away.
      return AppendNumber(value.get<double>(), out, err);
    case Type::string:
      AppendJsonString(value.get_ref<const std::string&>(), out);
      return true;
    // JSON has no byte type, so bytes become a Base64 string; a binary subtype is not written.
    case Type::binary: {
      const auto& bytes = value.get_binary();
      out->push_back('"');
      *out += strutil::Base64Encode(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      out->push_back('"');
      return true;
    }
    case Type::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& v : value) {
        if (!first) out->push_back(',');
        first = false;
        if (!AppendJson(v, out, err)) return false;
      }
      out->push_back(']');
      return true;
    }
    case Type::object: {
      // The object's map orders keys with std::less<std::string>, which
      // compares as unsigned bytes: ascending byte order.
      out->push_back('{');
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out->push_back(',');
        first = false;
        AppendJsonString(k, out);
        out->push_back(':');
        if (!AppendJson(v, out, err)) return false;
      }
      out->push_back('}');
      return true;
    }
  }
  *out += "null";
  return true;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // Rounds down, so half a second before the epoch is second -1, not 0.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  const log::LocalTime local = log::ToLocalTime(secs);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.tm);
  std::string s = buf;
  long off = local.utc_offset;
  if (off == 0) return s + "Z";
  const char sign = off < 0 ? '-' : '+';
  // The sign is written separately, so the parts must be positive. An offset of -12600 seconds
  // gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, hence -03:30.
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return s + buf;
}

bool JsonLineFormatter::Format(const log::Entry& entry, std::string* line, std::string* err) {
  // The outer keys are written by hand and must stay in ascending order: context, level, msg,
  // time.
  std::string out = "{\"context\":";
  // Starts as an object because a default json value is null: an entry without fields then shows
  // {}.
  nlohmann::json context = nlohmann::json::object();
  for (const auto& [k, v] : entry.fields)
    std::visit([&, &k = k](const auto& value) { context[k] = value; }, v);
  std::string reason;
  if (!AppendJson(context, &out, &reason)) {
    *err = "failed to marshal fields to JSON, " + reason;
    return false;
  }
  out += ",\"level\":";
  AppendJsonString(log::LevelName(entry.level), &out);
  out += ",\"msg\":";
  AppendJsonString(entry.message, &out);
  out += ",\"time\":";
  AppendJsonString(FormatTime(entry.time), &out);
  // The one raw line break in the line; those inside strings were escaped.
  out += "}\n";
  *line = std::move(out);
  return true;
}

}  // namespace corvane::logutils
