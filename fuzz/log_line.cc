// The JSON line encoder: any message, field names and values (text that may
// not be UTF-8, numbers, nested JSON) and any time give one line of valid
// JSON that holds the message and no character an HTML page or a line reader
// would trip on.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/logutils/json_line.h"

namespace {

// The value as a log field, when it is of a kind a field holds.
bool AsField(const nlohmann::json& v, corvane::log::FieldValue* out) {
  if (v.is_boolean())
    *out = v.get<bool>();
  else if (v.is_number_unsigned())
    *out = v.get<uint64_t>();
  else if (v.is_number_integer())
    *out = v.get<int64_t>();
  else if (v.is_number_float())
    *out = v.get<double>();
  else if (v.is_string())
    *out = v.get<std::string>();
  else if (v.is_array() &&
           std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); }))
    *out = v.get<std::vector<std::string>>();
  else
    return false;
  return true;
}

bool ValidUtf8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();  // strict: throws on bad UTF-8
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  log::Entry entry;
  int64_t nanos = 0;
  if (size > 0) std::memcpy(&nanos, data, std::min(size, sizeof nanos));
  // Entries carry the clock's time: within about 190 years of 1970 here,
  // clear of the ends of its range, where no real clock reading falls.
  entry.time = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(nanos % 6'000'000'000'000'000'000));
  entry.level = log::kAllLevels[size % std::size(log::kAllLevels)];
  entry.message = std::string(text);
  entry.fields[std::string(text)] = static_cast<int64_t>(size);
  entry.fields["raw"] = std::string(text);
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    if (log::FieldValue field; AsField(parsed, &field)) entry.fields["parsed"] = field;
    if (parsed.is_object()) {
      for (auto& [k, v] : parsed.items())
        if (log::FieldValue field; AsField(v, &field)) entry.fields[k] = field;
    }
    // Nested values no field holds still go through the encoder.
    std::string encoded, why;
    if (logutils::AppendJson(parsed, &encoded, &why)) {
      FUZZ_CHECK(encoded.find_first_of("\n\r<>&") == std::string::npos);
      FUZZ_CHECK(!nlohmann::json::parse(encoded, nullptr, false).is_discarded());
    } else {
      FUZZ_CHECK(!why.empty());
    }
  }
  entry.fields["system"] = "CORVANE";

  logutils::JsonLineFormatter formatter;
  std::string line, err;
  if (!formatter.Format(entry, &line, &err)) {
    FUZZ_CHECK(!err.empty());
    return 0;
  }
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(line.find_first_of("\n\r<>&") == line.size() - 1);
  FUZZ_CHECK(line.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(line.find("\xE2\x80\xA9") == std::string::npos);
  nlohmann::json back = nlohmann::json::parse(line, nullptr, false);
  FUZZ_CHECK(back.is_object());
  FUZZ_CHECK(back.contains("msg") && back["msg"].is_string());
  if (ValidUtf8(text)) FUZZ_CHECK(back["msg"].get<std::string>() == text);
  FUZZ_CHECK(back["context"]["system"] == "CORVANE");

  std::string quoted;
  logutils::AppendJsonString(text, &quoted);
  FUZZ_CHECK(nlohmann::json::parse(quoted, nullptr, false).is_string());
  return 0;
}
