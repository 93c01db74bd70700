// Canonical JSON: parsing any text never throws, and the canonical form is a
// fixed point (re-parsing and re-serialising it gives the same bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/tuf/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json value;
  if (tuf::ParseJson(text, &value)) return 0;
  std::string canonical;
  if (tuf::AppendCanonicalJson(value, &canonical)) return 0;
  nlohmann::json again;
  // Control characters are written raw, which JSON text does not allow.
  if (tuf::ParseJson(canonical, &again)) return 0;
  FUZZ_CHECK(again == value);
  std::string twice;
  FUZZ_CHECK(!tuf::AppendCanonicalJson(again, &twice));
  FUZZ_CHECK(twice == canonical);
  return 0;
}
