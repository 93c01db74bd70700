#include "internal/tuf/canonical.h"

#include <algorithm>
#include <functional>
#include <type_traits>

namespace corvane::tuf {
namespace {

// Depth of the deepest array/object nesting in text, stopping early once it
// passes limit. Strings are skipped with their escapes.
int NestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

void AppendString(const std::string& s, std::string* out) {
  out->push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\\') {
      out->append(s, start, i - start);
      out->push_back('\\');
      start = i;
    }
  }
  out->append(s, start, std::string::npos);
  out->push_back('"');
}

corvane::error Append(const nlohmann::json& v, int depth, std::string* out) {
  using value_t = nlohmann::json::value_t;
  switch (v.type()) {
    case value_t::null:
      out->append("null");
      return {};
    case value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return {};
    case value_t::number_integer:
      out->append(std::to_string(v.get<int64_t>()));
      return {};
    case value_t::number_unsigned:
      out->append(std::to_string(v.get<uint64_t>()));
      return {};
    case value_t::number_float:
      return corvane::error::Plain("canonical json: floating-point numbers are not allowed");
    case value_t::string:
      AppendString(v.get_ref<const std::string&>(), out);
      return {};
    case value_t::array: {
      if (depth >= kMaxJsonDepth) return corvane::error::Plain("canonical json: nested too deeply");
      out->push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out->push_back(',');
        first = false;
        if (auto err = Append(item, depth + 1, out)) return err;
      }
      out->push_back(']');
      return {};
    }
    case value_t::object: {
      if (depth >= kMaxJsonDepth) return corvane::error::Plain("canonical json: nested too deeply");
      out->push_back('{');
      bool first = true;
      // Members come in the order of the object's std::map, whose
      // std::string keys compare as unsigned bytes: UTF-8 byte order.
      for (const auto& [name, member] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out->push_back(',');
        first = false;
        AppendString(name, out);
        out->push_back(':');
        if (auto err = Append(member, depth + 1, out)) return err;
      }
      out->push_back('}');
      return {};
    }
    case value_t::binary:
    case value_t::discarded:
      break;
  }
  return corvane::error::Plain("canonical json: unsupported value");
}

static_assert(std::is_same_v<nlohmann::json::object_comparator_t, std::less<>>,
              "canonical member order relies on std::less over std::string keys");

}  // namespace

corvane::error ParseJson(std::string_view text, nlohmann::json* out) {
  if (NestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return corvane::error::Plain("invalid JSON: nested too deeply");
  }
  nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                                /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return corvane::error::Plain("invalid JSON");
  *out = std::move(parsed);
  return {};
}

corvane::error AppendCanonicalJson(const nlohmann::json& value, std::string* out) {
  return Append(value, 0, out);
}

}  // namespace corvane::tuf
