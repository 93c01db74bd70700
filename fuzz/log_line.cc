// The JSON line encoder: any message, field names and values (text that may
// not be UTF-8, numbers, nested JSON) and any time give one line of valid
// JSON that holds the message and no character an HTML page or a line reader
// would trip on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/logutils/json_line.h"

namespace {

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
    entry.fields["parsed"] = parsed;
    if (parsed.is_object()) {
      for (auto& [k, v] : parsed.items()) entry.fields[k] = v;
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
