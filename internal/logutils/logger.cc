/*
 * Puts together the logger that writes each entry as a JSON line to the file and then the console.
 * NewLogger joins the formatter, a FanOutWriter over both outputs and the hook that adds the fixed
 * fields. NewTrackingId makes the id a caller can hand to NewLogger.
 */
#include "internal/logutils/logger.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>

#include "internal/fsutil/fsutil.h"
#include "internal/logutils/json_line.h"
#include "internal/strutil/strutil.h"

namespace corvane::logutils {

std::vector<log::Level> DefaultFieldHook::Levels() const {
  return std::vector<log::Level>(std::begin(log::kAllLevels), std::end(log::kAllLevels));
}

void DefaultFieldHook::Fire(log::Entry& entry) {
  entry.fields["system"] = std::string(kSystemName);
  entry.fields["tracking_id"] = trackingId;
}

bool FanOutWriter::Write(std::string_view data, std::string* err) {
  // There is no undo: when a later writer fails, the earlier ones keep the line although the
  // result is false.
  for (const auto& w : writers_)
    if (!w->Write(data, err)) return false;
  return true;
}

bool StdoutWriter::Write(std::string_view data, std::string* err) {
  // On a line-buffered stream fwrite itself flushes the line; when that
  // fails it may still count every byte as taken, and the fflush after it
  // finds nothing left to write. The stream's error flag is what tells.
  std::clearerr(stdout);
  // Cleared so that an old error is not reported as this one; if it is still 0 after a failure,
  // the text is "short write".
  errno = 0;
  const size_t n = std::fwrite(data.data(), 1, data.size(), stdout);
  const bool flushed = std::fflush(stdout) == 0;
  if (n != data.size() || !flushed || std::ferror(stdout)) {
    const int e = errno;
    // Keeps this failure from showing up in later checks of stdout by other code.
    std::clearerr(stdout);
    *err = "write /dev/stdout: " + (e ? fsutil::SystemReason(e) : std::string("short write"));
    return false;
  }
  return true;
}

std::shared_ptr<log::Logger> NewLogger(std::shared_ptr<log::Writer> file, log::Level level,
                                       std::string tracking_id,
                                       std::shared_ptr<log::Writer> console) {
  if (!console) console = std::make_shared<StdoutWriter>();
  auto out = std::make_shared<FanOutWriter>(
      std::vector<std::shared_ptr<log::Writer>>{std::move(file), std::move(console)});
  auto logger =
      std::make_shared<log::Logger>(level, std::make_unique<JsonLineFormatter>(), std::move(out));
  // Added before the logger is handed out, so no caller can log without the fixed fields.
  logger->AddHook(std::make_shared<DefaultFieldHook>(std::move(tracking_id)));
  return logger;
}

corvane::error NewTrackingId(std::string* id) {
  unsigned char b[16];
  // Only 1 means success; on failure *id is left unchanged.
  if (RAND_bytes(b, sizeof b) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return corvane::error::Plain(std::string("reading random bytes: ") + buf);
  }
  // Bytes 6 and 8 keep their low bits: 0xAB becomes 0x4B and 0xFF becomes 0xBF. The 13th hex digit
  // is thus 4 and the 17th one of 8, 9, a or b.
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  *id = strutil::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return {};
}

}  // namespace corvane::logutils
