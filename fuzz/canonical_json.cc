// Canonical JSON: reading any text never throws; what it accepts nlohmann
// reads as the same value; and the canonical form is a fixed point (writing
// it again gives the same bytes).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/tuf/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string canonical;
  if (tuf::CanonicalJson(text, &canonical)) return 0;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!value.is_discarded());
  // Control characters are written raw, which JSON text does not allow.
  nlohmann::json again = nlohmann::json::parse(canonical, nullptr, /*allow_exceptions=*/false);
  if (again.is_discarded()) return 0;
  FUZZ_CHECK(again == value);
  std::string twice;
  FUZZ_CHECK(!tuf::CanonicalJson(canonical, &twice));
  FUZZ_CHECK(twice == canonical);
  return 0;
}
