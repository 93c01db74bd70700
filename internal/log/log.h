// The process-wide logger.
//
// One logger serves the whole process. Until SetLogger installs the configured
// one (the download command does so through initLogger), it is silent: every
// entry is dropped. Entries below the threshold cost one atomic comparison:
// the message is not built and no hook fires.
//
// A Logger writes each entry as one formatted line through its output; hooks
// add fields first. Formatting and writing happen under the logger's lock, so
// whole lines never interleave. A write failure is reported on standard error
// as "Failed to write to log, <reason>" and the entry is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/strutil/strutil.h"

namespace corvane::log {

// Most severe first; an entry is written when its level is at or below the
// threshold.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };
inline constexpr Level kAllLevels[] = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
                                       Level::kInfo,  Level::kDebug, Level::kTrace};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Accepts the names above and "warn", in any letter case; false when unknown.
bool ParseLevel(std::string_view text, Level* level);

// A field's value, written in its natural JSON form: a truth value, a number,
// a text or a list of texts. Kept free of any JSON library so that this
// header stays cheap to include; the formatter does the encoding.
using FieldValue =
    std::variant<bool, int64_t, uint64_t, double, std::string, std::vector<std::string>>;
// Field name to value, in ascending byte order of the names.
using Fields = std::map<std::string, FieldValue>;

struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual void Fire(Entry& entry) = 0;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Fills *line with the whole line (ending in a line feed); false and *err on failure.
  virtual bool Format(const Entry& entry, std::string* line, std::string* err) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data; false and *err on failure.
  virtual bool Write(std::string_view data, std::string* err) = 0;
};

class Logger {
 public:
  Logger(Level threshold, std::unique_ptr<Formatter> formatter, std::shared_ptr<Writer> out);

  void AddHook(std::shared_ptr<Hook> hook);
  Level threshold() const { return threshold_; }
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= static_cast<int>(threshold_);
  }

  // Writes one entry (the caller has checked Enabled).
  void Write(Level level, std::string message, Fields fields);

 private:
  const Level threshold_;
  std::unique_ptr<Formatter> formatter_;
  std::shared_ptr<Writer> out_;
  std::map<Level, std::vector<std::shared_ptr<Hook>>> hooks_;
  std::mutex mu_;
};

// Installs the process-wide logger; nullptr makes it silent again.
void SetLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> Current();
bool Enabled(Level level);

namespace detail {
template <typename T>
constexpr bool kIsText = std::is_convertible_v<T, std::string_view>;

// Joins values: their text forms run together, with one blank only between two
// neighbours of which neither is text.
template <typename... Args>
std::string Join(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto add = [&](const auto& v) {
    constexpr bool text = kIsText<std::decay_t<decltype(v)>>;
    if (!first && !text && !prev_text) out += ' ';
    out += strutil::ToText(v);
    prev_text = text;
    first = false;
  };
  (add(args), ...);
  return out;
}
void Emit(Level level, std::string message, Fields fields = {});
}  // namespace detail

template <typename... Args>
void Log(Level level, const Args&... args) {
  if (!Enabled(level)) return;
  detail::Emit(level, detail::Join(args...));
}
template <typename... Args>
void Debug(const Args&... args) {
  Log(Level::kDebug, args...);
}
template <typename... Args>
void Info(const Args&... args) {
  Log(Level::kInfo, args...);
}
template <typename... Args>
void Warn(const Args&... args) {
  Log(Level::kWarning, args...);
}
template <typename... Args>
void Error(const Args&... args) {
  Log(Level::kError, args...);
}

// printf-style at info level (%s, %d, %v, %q as in strutil::Sprintf).
template <typename... Args>
void Printf(std::string_view format, const Args&... args) {
  if (!Enabled(Level::kInfo)) return;
  detail::Emit(Level::kInfo, strutil::Sprintf(format, args...));
}
template <typename... Args>
void Logf(Level level, std::string_view format, const Args&... args) {
  if (!Enabled(level)) return;
  detail::Emit(level, strutil::Sprintf(format, args...));
}

// An entry carrying fields; the caller makes one write on it.
class FieldEntry {
 public:
  explicit FieldEntry(Fields fields) : fields_(std::move(fields)) {}
  void Log(Level level, std::string message) {
    if (Enabled(level)) detail::Emit(level, std::move(message), std::move(fields_));
  }
  template <typename... Args>
  void Logf(Level level, std::string_view format, const Args&... args) {
    if (Enabled(level)) detail::Emit(level, strutil::Sprintf(format, args...), std::move(fields_));
  }

 private:
  Fields fields_;
};
inline FieldEntry WithFields(Fields fields) { return FieldEntry(std::move(fields)); }

}  // namespace corvane::log
