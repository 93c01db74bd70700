#include "internal/tuf/canonical.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/strutil/strutil.h"
#include "internal/tuf/json_reader.h"

namespace corvane::tuf {
namespace jsonr {
namespace {

corvane::error TooDeep() { return JsonError(simdjson::DEPTH_ERROR); }

// The canonical form is produced into a sink: written out (Writer), or
// matched byte for byte against the text it was read from (Matcher), which
// spares the copy when the served text already is canonical.
class Writer {
 public:
  explicit Writer(PaddedBuffer* out) : out_(out) {}
  void Put(char c) { out_->Append(c); }
  void Put(std::string_view s) { out_->Append(s); }
  bool matches() const { return true; }
  PaddedBuffer* out() { return out_; }

 private:
  PaddedBuffer* out_;
};

class Matcher {
 public:
  Matcher(const char* at, const char* end) : at_(at), end_(end) {}
  void Put(char c) {
    if (at_ < end_ && *at_ == c) {
      ++at_;
    } else {
      Diverge();
    }
  }
  void Put(std::string_view s) {
    if (at_ == nullptr || s.empty()) return;
    // A string read in place is the very text at the cursor.
    if (s.data() == at_) {
      at_ += s.size();
    } else if (static_cast<size_t>(end_ - at_) >= s.size() &&
               std::memcmp(at_, s.data(), s.size()) == 0) {
      at_ += s.size();
    } else {
      Diverge();
    }
  }
  void Diverge() { end_ = at_ = nullptr; }
  bool matches() const { return at_ != nullptr; }
  const char* at() const { return at_; }

 private:
  const char* at_;
  const char* end_;
};

template <typename Sink>
void PutString(std::string_view s, Sink& out) {
  out.Put('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\\') {
      out.Put(s.substr(start, i - start));
      out.Put('\\');
      start = i;
    }
  }
  out.Put(s.substr(start));
  out.Put('"');
}

template <typename Sink>
void PutInt(auto i, Sink& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), i);
  out.Put(std::string_view(buf, static_cast<size_t>(end - buf)));
}

template <typename Sink>
corvane::error PutCanonical(od::value v, int depth, Sink& out);

// One member of an object as written: `"name":value` at out[begin, end).
struct Member {
  std::string_view name;
  size_t begin;
  size_t end;
};

// Members are written as they come and put in order afterwards: served
// metadata mostly comes sorted (maps are), and then nothing moves.
corvane::error PutObject(od::object obj, int depth, Writer& sink) {
  PaddedBuffer* out = sink.out();
  out->Append('{');
  const size_t first = out->size();
  std::vector<Member> members;
  for (auto member : obj) {
    od::field field;
    std::string_view name;
    if (auto e = std::move(member).get(field)) return JsonError(e);
    if (auto e = GetKey(field, &name)) return JsonError(e);
    if (!members.empty()) out->Append(',');
    const size_t begin = out->size();
    PutString(name, sink);
    out->Append(':');
    if (auto err = PutCanonical(field.value(), depth + 1, sink)) return err;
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
        return corvane::error::Plain(strutil::Sprintf("duplicate key %s", members[i].name));
      }
    }
    const std::string written(out->view().substr(first));
    out->Resize(first);
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out->Append(',');
      out->Append(std::string_view(written).substr(members[i].begin - first,
                                                   members[i].end - members[i].begin));
    }
  }
  out->Append('}');
  return {};
}

// The served object is canonical only with its members in order, each name
// above the one before (so no name twice); a member out of order ends the
// match, and the Writer then sorts and checks names as above.
corvane::error PutObject(od::object obj, int depth, Matcher& sink) {
  sink.Put('{');
  std::string_view previous;
  bool any = false;
  for (auto member : obj) {
    od::field field;
    std::string_view name;
    if (auto e = std::move(member).get(field)) return JsonError(e);
    if (auto e = GetKey(field, &name)) return JsonError(e);
    if (any) {
      if (!(previous < name)) {
        sink.Diverge();
        return corvane::error::Plain("not canonical");
      }
      sink.Put(',');
    }
    PutString(name, sink);
    sink.Put(':');
    if (auto err = PutCanonical(field.value(), depth + 1, sink)) return err;
    if (!sink.matches()) return corvane::error::Plain("not canonical");
    previous = name;
    any = true;
  }
  sink.Put('}');
  return {};
}

template <typename Sink>
corvane::error PutCanonical(od::value v, int depth, Sink& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return JsonError(e);
  switch (type) {
    case od::json_type::object: {
      if (depth > kMaxJsonDepth) return TooDeep();
      od::object obj;
      if (auto e = v.get_object().get(obj)) return JsonError(e);
      return PutObject(obj, depth, out);
    }
    case od::json_type::array: {
      if (depth > kMaxJsonDepth) return TooDeep();
      od::array arr;
      if (auto e = v.get_array().get(arr)) return JsonError(e);
      out.Put('[');
      bool first = true;
      for (auto item : arr) {
        od::value element;
        if (auto e = std::move(item).get(element)) return JsonError(e);
        if (!first) out.Put(',');
        first = false;
        if (auto err = PutCanonical(element, depth + 1, out)) return err;
        if (!out.matches()) return corvane::error::Plain("not canonical");
      }
      out.Put(']');
      return {};
    }
    case od::json_type::string: {
      od::raw_json_string raw;
      if (auto e = v.get_raw_json_string().get(raw)) return JsonError(e);
      if (auto plain = WithoutEscapes(raw.raw())) {
        // Raw text needs the UTF-8 check that unescaping would have made;
        // stage one made it for the whole document.
        out.Put('"');
        out.Put(*plain);
        out.Put('"');
        return {};
      }
      // A string with escapes, rare in metadata: decoded on its own.
      const char* end = raw.raw();
      while (*end != '"') end += *end == '\\' ? 2 : 1;
      nlohmann::json decoded = nlohmann::json::parse(
          std::string_view(raw.raw() - 1, static_cast<size_t>(end + 1 - (raw.raw() - 1))), nullptr,
          /*allow_exceptions=*/false);
      if (!decoded.is_string()) return corvane::error::Plain("invalid JSON");
      PutString(decoded.get_ref<const std::string&>(), out);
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
          PutInt(i, out);
          return {};
        }
      } else if (kind == od::number_type::unsigned_integer) {
        uint64_t u = 0;
        if (auto e = v.get_uint64().get(u)) {
          if (e != simdjson::NUMBER_OUT_OF_RANGE) return JsonError(e);
        } else {
          PutInt(u, out);
          return {};
        }
      } else {
        double d = 0;
        if (auto e = v.get_double().get(d)) return JsonError(e);
      }
      return corvane::error::Plain("canonical json: floating-point numbers are not allowed");
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return JsonError(e);
      out.Put(b ? std::string_view("true") : std::string_view("false"));
      return {};
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return JsonError(e);
      if (!is_null) return corvane::error::Plain("invalid JSON");
      out.Put(std::string_view("null"));
      return {};
    }
  }
  return corvane::error::Plain("invalid JSON");
}

}  // namespace

corvane::error AppendCanonical(od::value v, int depth, PaddedBuffer* out) {
  Writer sink(out);
  return PutCanonical(v, depth, sink);
}

corvane::error MatchCanonical(od::value v, int depth, const char* end, std::string_view* out,
                              bool* matches) {
  *matches = false;
  const char* begin = v.raw_json_token().data();
  Matcher sink(begin, end);
  corvane::error err = PutCanonical(v, depth, sink);
  if (!sink.matches()) return {};
  // Still matching: an error is the one writing the form would have met.
  if (err) return err;
  *matches = true;
  *out = std::string_view(begin, static_cast<size_t>(sink.at() - begin));
  return {};
}

}  // namespace jsonr

corvane::error CanonicalJson(std::string_view text, std::string* out) {
  const SharedText copy = ShareCopy(text);
  jsonr::od::parser parser;
  jsonr::od::document doc;
  if (auto e = parser.iterate(jsonr::Padded(copy)).get(doc)) return jsonr::JsonError(e);
  jsonr::od::value root;
  if (auto e = doc.get_value().get(root)) return jsonr::JsonError(e);
  PaddedBuffer canonical;
  if (auto err = jsonr::AppendCanonical(root, 1, &canonical)) return err;
  if (!jsonr::AtEnd(doc)) return corvane::error::Plain("invalid JSON");
  out->assign(canonical.view());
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
