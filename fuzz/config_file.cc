// The configuration file: any content of cvn-config.json is read (or
// refused) without crashing, and the four keys then read back as text and
// number whatever types the file gave them. Also the number and path helpers
// the reader converts with, on the raw input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/fsutil/fsutil.h"
#include "internal/service/config/reader.h"

namespace {

const std::string& ConfigDir() {
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cvn-fuzz-config.XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    std::atexit([] {
      ::unlink((*dir + "/cvn-config.json").c_str());
      ::rmdir(dir->c_str());
    });
    return new std::string(tmpl);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string& dir = ConfigDir();
  {
    std::ofstream f(dir + "/cvn-config.json", std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  Reader reader;
  reader.SetDefault("notary_server_url", "https://notary-server:4443");
  reader.SetDefault("notary_local_dir", ".trust");
  reader.SetDefault("port", 4443);
  reader.SetDefault("log_level", "Debug");
  reader.SetConfigName("cvn-config");
  reader.SetConfigType("json");
  reader.AddConfigPath(dir);
  if (!reader.ReadInConfig()) {
    (void)reader.GetString("notary_server_url");
    (void)reader.GetString("notary_local_dir");
    (void)reader.GetString("log_level");
    (void)reader.GetString("port");
    (void)reader.GetInt64("port");
    (void)reader.GetInt64("log_level");
  } else {
    FUZZ_CHECK(reader.GetString("notary_local_dir") == ".trust");
    FUZZ_CHECK(reader.GetInt64("port") == 4443);
  }

  (void)ParseInteger(text);
  std::string clean = corvane::fsutil::CleanPath(text);
  FUZZ_CHECK(corvane::fsutil::CleanPath(clean) == clean);
  return 0;
}
