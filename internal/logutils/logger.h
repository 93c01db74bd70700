// Set-up of the process-wide logger: JSON lines to the rotating log file and
// then to standard output, every entry stamped with the system name and the
// run's tracking id.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/log/log.h"
#include "internal/logutils/rotating_file.h"

namespace corvane::logutils {

inline constexpr std::string_view kSystemName = "CORVANE";

// Sets "system" to "CORVANE" and "tracking_id" to the run's id on every entry,
// over any caller field of the same name. Fires for all levels.
class DefaultFieldHook : public log::Hook {
 public:
  explicit DefaultFieldHook(std::string tracking_id) : trackingId(std::move(tracking_id)) {}
  std::vector<log::Level> Levels() const override;
  void Fire(log::Entry& entry) override;

  std::string trackingId;
};

// Writes each line to every writer in order, and stops at the first that does
// not take all of it: standard output sees a line only if the file took it.
class FanOutWriter : public log::Writer {
 public:
  explicit FanOutWriter(std::vector<std::shared_ptr<log::Writer>> writers)
      : writers_(std::move(writers)) {}
  bool Write(std::string_view data, std::string* err) override;

 private:
  std::vector<std::shared_ptr<log::Writer>> writers_;
};

// Standard output, flushed after every line so that log lines and the
// program's own messages keep their order.
class StdoutWriter : public log::Writer {
 public:
  bool Write(std::string_view data, std::string* err) override;
};

// A logger writing JSON lines at threshold level to file first and then to
// console (standard output when null), with a DefaultFieldHook for
// tracking_id. It is not installed; pass it to log::SetLogger.
std::shared_ptr<log::Logger> NewLogger(std::shared_ptr<log::Writer> file, log::Level level,
                                       std::string tracking_id,
                                       std::shared_ptr<log::Writer> console = nullptr);

// A new run's tracking id: a random version-4 UUID from OpenSSL's secure
// source, as 32 lower-case hex digits without hyphens.
corvane::error NewTrackingId(std::string* id);

}  // namespace corvane::logutils
