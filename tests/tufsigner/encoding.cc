/*
 * Turns JSON values into text in two forms, one with <, >, & and the U+2028 and U+2029 separators
 * raw and one with them escaped. Both come from a single recursive writer and differ only in a
 * flag passed down to the strings, so member order, separators and numbers are the same in each.
 * The envelope is put together from two values in the escaped form. The base64 and time helpers
 * stand apart from the writer, and nothing here keeps state between calls. A value or base64 text
 * that cannot be handled throws std::runtime_error.
 */
#include "tests/tufsigner/encoding.h"

#include <openssl/evp.h>

#include <ctime>
#include <stdexcept>

namespace corvane::tufsigner {
namespace {

void WriteString(const std::string& s, bool html, std::string* out) {
  out->push_back('"');
  // Unescaped stretches are copied in one go. For a<b with html set, the escape at i = 1 first
  // flushes "a" and moves run to 2, and the append after the loop adds "b".
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* repl = nullptr;
    size_t skip = 1;
    if (c == '"') {
      repl = "\\\"";
    } else if (c == '\\') {
      repl = "\\\\";
    } else if (html && c == '<') {
      repl = "\\u003c";
    } else if (html && c == '>') {
      repl = "\\u003e";
    } else if (html && c == '&') {
      repl = "\\u0026";
    } else if (html && c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so the third byte decides. The size check in
      // the condition keeps both look-ahead reads inside the string.
      repl = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      skip = 3;
    }
    if (!repl) continue;
    out->append(s, run, i - run);
    out->append(repl);
    // The loop's own ++i supplies the last step. A three-byte character at i = 4 moves i to 6 and
    // run to 7, where the loop goes on.
    i += skip - 1;
    run = i + 1;
  }
  out->append(s, run, s.size() - run);
  out->push_back('"');
}

void Write(const nlohmann::json& v, bool html, std::string* out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out->append("null");
      return;
    case nlohmann::json::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
      out->append(std::to_string(v.get<int64_t>()));
      return;
    // Kept apart from the signed case so that values above the int64_t maximum print correctly.
    case nlohmann::json::value_t::number_unsigned:
      out->append(std::to_string(v.get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      // Never canonical; written the way a JSON library would, for negative cases.
      out->append(v.dump());
      return;
    case nlohmann::json::value_t::string:
      WriteString(v.get_ref<const std::string&>(), html, out);
      return;
    case nlohmann::json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        Write(e, html, out);
      }
      out->push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann keeps members in a std::map<std::string>, whose order is the
      // unsigned byte order: the UTF-8 order canonical JSON needs.
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        WriteString(it.key(), html, out);
        out->push_back(':');
        Write(it.value(), html, out);
      }
      out->push_back('}');
      return;
    }
    // Reached by the library's binary and discarded values, which have no JSON text.
    default:
      throw std::runtime_error("tufsigner: value cannot be written as JSON");
  }
}

}  // namespace

std::string Canonical(const nlohmann::json& value) {
  std::string out;
  Write(value, false, &out);
  return out;
}

std::string CanonicalServed(const nlohmann::json& value) {
  std::string out;
  Write(value, true, &out);
  return out;
}

std::string Envelope(const nlohmann::json& signed_body, const nlohmann::json& signatures) {
  // Joined by hand because the object writer sorts members and would put "signatures" before
  // "signed".
  return "{\"signed\":" + CanonicalServed(signed_body) +
         ",\"signatures\":" + CanonicalServed(signatures) + "}";
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Four bytes give 4 * 2 + 1 = 9, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::string Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) throw std::runtime_error("tufsigner: bad base64 length");
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("tufsigner: bad base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. "YQ=="
  // decodes to n = 3 with pad = 2, leaving one byte.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(n - pad);
  return out;
}

std::string FormatExpires(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down also before 1970, so nanos is never negative: half a second before the epoch
  // gives -1 s and 500000000 ns.
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    // Adding 10^9 keeps the leading zeros: 5000000 becomes 1005000000, then "005000000", and ends
    // as ".005". The trimming loop stops because nanos is not zero.
    std::string frac = std::to_string(1000000000 + nanos).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace corvane::tufsigner
