// The download command's flag parser on any command line: the input is split
// at NUL bytes into words. Parsing ends in ok, help or error, never in a
// crash, and an ok parse leaves the words after the flags untouched.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/corvane/download_command.h"
#include "cmd/corvane/flagset.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::cli;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }

  FlagSet flags("download", ErrorHandling::kContinueOnError);
  DownloadFlags values;
  std::ostringstream out;
  defineDownloadFlags(&flags, &values);  // the parse returns instead of exiting
  flags.SetOutput(&out);

  ParseResult result = flags.Parse(words);
  if (result == ParseResult::kOk) {
    const auto& rest = flags.Args();
    FUZZ_CHECK(rest.size() <= words.size());
    for (size_t i = 0; i < rest.size(); ++i) {
      FUZZ_CHECK(rest[i] == words[words.size() - rest.size() + i]);
    }
    FUZZ_CHECK(out.str().empty());
  } else {
    FUZZ_CHECK(!out.str().empty());
    FUZZ_CHECK(out.str().find("Usage of download:") != std::string::npos);
  }
  bool b = false;
  (void)ParseBool(text, &b);
  return 0;
}
