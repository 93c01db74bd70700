// Helpers shared by the fuzz targets. The targets also build with g++ and run
// as plain functions in the regression tests (tests/fuzz_regressions/).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// An invariant of the code under test: a violation aborts, which the fuzzer
// reports as a crash.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace corvane::fuzz {

// A file below the source tree (fixtures the targets start from).
inline std::string ReadSourceFile(const std::string& rel) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + rel, std::ios::binary);
  if (!in.is_open()) {
    std::fprintf(stderr, "missing fixture %s\n", rel.c_str());
    std::abort();
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace corvane::fuzz
