#include "internal/tuf/canonical.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "internal/strutil/strutil.h"
#include "internal/tuf/json_reader.h"

namespace corvane::tuf {
namespace jsonr {
namespace {

corvane::error Plain(std::string text) { return corvane::error::Plain(std::move(text)); }

corvane::error TooDeep() { return Plain("invalid JSON: nested too deeply"); }

void AppendString(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\\') {
      out->append(s.substr(start, i - start));
      out->push_back('\\');
      start = i;
    }
  }
  out->append(s.substr(start));
  out->push_back('"');
}

// The text of a raw JSON string (raw points past its opening quote) when it
// holds no escape: then it is its own unescaped value, and the parser's
// string buffer is spared. The text was validated and is padded, so the scan
// ends at the closing quote.
std::optional<std::string_view> WithoutEscapes(const char* raw) {
  const char* p = raw;
  while (*p != '"') {
    if (*p == '\\') return std::nullopt;
    ++p;
  }
  return std::string_view(raw, static_cast<size_t>(p - raw));
}

// One member of an object as written: `"name":value` at out[begin, end).
struct Member {
  std::string_view name;
  size_t begin;
  size_t end;
};

corvane::error AppendObject(od::object obj, int depth, std::string* out) {
  out->push_back('{');
  const size_t first = out->size();
  std::vector<Member> members;
  for (auto member : obj) {
    od::field field;
    std::string_view name;
    if (auto e = std::move(member).get(field)) return JsonError(e);
    if (auto e = GetKey(field, &name)) return JsonError(e);
    if (!members.empty()) out->push_back(',');
    const size_t begin = out->size();
    AppendString(name, out);
    out->push_back(':');
    if (auto err = AppendCanonical(field.value(), depth + 1, out)) return err;
    members.push_back({name, begin, out->size()});
  }
  auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
  // std::string_view compares as unsigned bytes: UTF-8 byte order.
  bool sorted = true;
  for (size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].name < members[i].name)) sorted = false;
  }
  if (!sorted) {
    std::sort(members.begin(), members.end(), by_name);
    for (size_t i = 1; i < members.size(); ++i) {
      if (members[i - 1].name == members[i].name) {
        return Plain(strutil::Sprintf("duplicate key %s", members[i].name));
      }
    }
    // Served metadata mostly comes sorted (maps are); only the rest is moved.
    const std::string written = out->substr(first);
    out->resize(first);
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out->push_back(',');
      out->append(written, members[i].begin - first, members[i].end - members[i].begin);
    }
  }
  out->push_back('}');
  return {};
}

}  // namespace

PaddedText::PaddedText(std::string_view text) : copy_(text) {}

PaddedText::PaddedText(const std::string& s) {
  if (s.capacity() - s.size() >= simdjson::SIMDJSON_PADDING) {
    in_place_ = &s;
  } else {
    copy_ = simdjson::padded_string(std::string_view(s));
  }
}

od::parser& Parser() {
  static od::parser* parser = new od::parser();
  return *parser;
}

simdjson::error_code GetString(od::value v, std::string_view* out) {
  // Peeking leaves the value unread, which the walk of its container allows.
  std::string_view token = v.raw_json_token();
  if (!token.empty() && token[0] == '"') {
    if (auto plain = WithoutEscapes(token.data() + 1)) {
      *out = *plain;
      return simdjson::SUCCESS;
    }
  }
  return v.get_string().get(*out);
}

simdjson::error_code GetKey(od::field& field, std::string_view* out) {
  if (auto plain = WithoutEscapes(field.key().raw())) {
    *out = *plain;
    return simdjson::SUCCESS;
  }
  return field.unescaped_key().get(*out);
}

PaddedText::PaddedText(const std::shared_ptr<const std::string>& s) {
  if (s->capacity() - s->size() >= simdjson::SIMDJSON_PADDING) {
    shared_ = s;
  } else {
    copy_ = simdjson::padded_string(std::string_view(*s));
  }
}

simdjson::padded_string_view PaddedText::view() const {
  if (in_place_ != nullptr) {
    return simdjson::padded_string_view(in_place_->data(), in_place_->size(),
                                        in_place_->capacity());
  }
  if (shared_) return simdjson::padded_string_view(shared_->data(), shared_->size(), shared_->capacity());
  return simdjson::padded_string_view(copy_.data(), copy_.size(), copy_.size() + simdjson::SIMDJSON_PADDING);
}

std::string NewPaddedString(size_t size) {
  std::string s;
  s.reserve(size + simdjson::SIMDJSON_PADDING);
  return s;
}

corvane::error JsonError(simdjson::error_code code) {
  if (code == simdjson::DEPTH_ERROR) return TooDeep();
  return Plain("invalid JSON");
}

bool AtEnd(od::document& doc) {
  const char* at = nullptr;
  return doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

bool GetInt(od::value v, int64_t* out) {
  od::number_type type;
  if (v.get_number_type().get(type)) return false;
  if (type == od::number_type::signed_integer) return !v.get_int64().get(*out);
  if (type == od::number_type::unsigned_integer) {
    uint64_t u = 0;
    if (v.get_uint64().get(u) || u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

corvane::error AppendCanonical(od::value v, int depth, std::string* out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return JsonError(e);
  switch (type) {
    case od::json_type::object: {
      if (depth > kMaxJsonDepth) return TooDeep();
      od::object obj;
      if (auto e = v.get_object().get(obj)) return JsonError(e);
      return AppendObject(obj, depth, out);
    }
    case od::json_type::array: {
      if (depth > kMaxJsonDepth) return TooDeep();
      od::array arr;
      if (auto e = v.get_array().get(arr)) return JsonError(e);
      out->push_back('[');
      bool first = true;
      for (auto item : arr) {
        od::value element;
        if (auto e = std::move(item).get(element)) return JsonError(e);
        if (!first) out->push_back(',');
        first = false;
        if (auto err = AppendCanonical(element, depth + 1, out)) return err;
      }
      out->push_back(']');
      return {};
    }
    case od::json_type::string: {
      od::raw_json_string raw;
      if (auto e = v.get_raw_json_string().get(raw)) return JsonError(e);
      if (auto plain = WithoutEscapes(raw.raw())) {
        // Raw text needs the UTF-8 check that unescaping would have made;
        // stage one made it for the whole document.
        out->push_back('"');
        out->append(*plain);
        out->push_back('"');
        return {};
      }
      // A string with escapes, rare in metadata: decoded on its own.
      const char* end = raw.raw();
      while (*end != '"') end += *end == '\\' ? 2 : 1;
      nlohmann::json decoded = nlohmann::json::parse(
          std::string_view(raw.raw() - 1, static_cast<size_t>(end + 1 - (raw.raw() - 1))),
          nullptr, /*allow_exceptions=*/false);
      if (!decoded.is_string()) return Plain("invalid JSON");
      AppendString(decoded.get_ref<const std::string&>(), out);
      return {};
    }
    case od::json_type::number: {
      od::number_type kind;
      if (auto e = v.get_number_type().get(kind)) return JsonError(e);
      if (kind == od::number_type::signed_integer) {
        int64_t i = 0;
        if (auto e = v.get_int64().get(i)) {
          if (e != simdjson::NUMBER_OUT_OF_RANGE) return JsonError(e);
        } else {
          out->append(std::to_string(i));
          return {};
        }
      } else if (kind == od::number_type::unsigned_integer) {
        uint64_t u = 0;
        if (auto e = v.get_uint64().get(u)) {
          if (e != simdjson::NUMBER_OUT_OF_RANGE) return JsonError(e);
        } else {
          out->append(std::to_string(u));
          return {};
        }
      } else {
        double d = 0;
        if (auto e = v.get_double().get(d)) return JsonError(e);
      }
      return Plain("canonical json: floating-point numbers are not allowed");
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return JsonError(e);
      out->append(b ? "true" : "false");
      return {};
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return JsonError(e);
      if (!is_null) return Plain("invalid JSON");
      out->append("null");
      return {};
    }
  }
  return Plain("invalid JSON");
}

}  // namespace jsonr

corvane::error CanonicalJson(std::string_view text, std::string* out) {
  jsonr::PaddedText padded(text);
  jsonr::od::parser parser;
  jsonr::od::document doc;
  if (auto e = parser.iterate(padded.view()).get(doc)) return jsonr::JsonError(e);
  jsonr::od::value root;
  if (auto e = doc.get_value().get(root)) return jsonr::JsonError(e);
  std::string canonical;
  if (auto err = jsonr::AppendCanonical(root, 1, &canonical)) return err;
  if (!jsonr::AtEnd(doc)) return corvane::error::Plain("invalid JSON");
  *out = std::move(canonical);
  return {};
}

corvane::error ParseJson(std::string_view text, nlohmann::json* out) {
  // simdjson checks the text and bounds its nesting before nlohmann builds
  // anything from it.
  simdjson::dom::parser checker;
  if (auto e = checker.allocate(text.size(), kMaxJsonDepth)) return jsonr::JsonError(e);
  simdjson::dom::element ignored;
  if (auto e = checker.parse(simdjson::padded_string(text)).get(ignored)) {
    return jsonr::JsonError(e);
  }
  nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                                /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return corvane::error::Plain("invalid JSON");
  *out = std::move(parsed);
  return {};
}

}  // namespace corvane::tuf
