/*
 * Builds hidden names for staged files from random device draws.
 */
#include "internal/service/cvn-notary-service/staged_file.h"

#include <cstdint>
#include <random>

#include "internal/strutil/strutil.h"

namespace corvane::service {

std::string StagedFile::NewName() {
  static std::random_device rd;
  std::string s = ".corvane-";
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    // Takes the draw's low 16 bits, lowest digit first: 0x1234 appends "4321".
    for (int j = 0; j < 4; ++j, v >>= 4) s.push_back(strutil::kHexDigits[v & 15]);
  }
  return s + ".part";
}

}  // namespace corvane::service
