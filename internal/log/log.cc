/*
 * Holds the process-wide logger and carries entries from the logging calls to its output.
 * SetLogger keeps the logger and a copy of its threshold in step, so Enabled can turn entries away
 * without a lock. Emit takes its own reference to the logger, and Write then runs hooks, formatter
 * and output in that order.
 */
#include "internal/log/log.h"

#include <atomic>
#include <cstdio>

namespace corvane::log {
namespace {

std::mutex g_mu;
std::shared_ptr<Logger> g_logger;  // guarded by g_mu
// Below kPanic, which is 0, so no level passes Enabled.
std::atomic<int> g_threshold{-1};  // -1: silent

// One line on standard error, its control characters escaped (a reason may
// quote a path or a value).
void ReportOnStderr(const std::string& text) {
  const std::string line = strutil::EscapeControls(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view LevelName(Level level) {
  // In the order of Level's values.
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  const auto i = static_cast<size_t>(level);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

bool ParseLevel(std::string_view text, Level* level) {
  const std::string t = strutil::ToLower(text);
  if (t == "warn") {
    *level = Level::kWarning;
    return true;
  }
  for (Level l : kAllLevels) {
    if (t == LevelName(l)) {
      *level = l;
      return true;
    }
  }
  return false;
}

Logger::Logger(Level threshold, std::unique_ptr<Formatter> formatter, std::shared_ptr<Writer> out)
    : threshold_(threshold), formatter_(std::move(formatter)), out_(std::move(out)) {}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  // The hook is shared by the lists of all levels it names.
  for (Level l : hook->Levels()) hooks_[l].push_back(hook);
}

void Logger::Write(Level level, std::string message, Fields fields) {
  Entry entry{level, std::chrono::system_clock::now(), std::move(message), std::move(fields)};
  // Held through the hooks as well, so a hook must not log through this same logger: the mutex is
  // not recursive.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hooks_.find(level);
  if (it != hooks_.end())
    for (auto& h : it->second) h->Fire(entry);
  std::string line, err;
  if (!formatter_->Format(entry, &line, &err)) {
    ReportOnStderr("Failed to obtain reader, " + err);
    return;
  }
  if (!out_->Write(line, &err)) ReportOnStderr("Failed to write to log, " + err);
}

void SetLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_logger = std::move(logger);
  g_threshold.store(g_logger ? static_cast<int>(g_logger->threshold()) : -1);
}

std::shared_ptr<Logger> Current() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_logger;
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed);
}

namespace detail {
void Emit(Level level, std::string message, Fields fields) {
  // Checked again because the logger may have been replaced since the caller's Enabled. The shared
  // pointer keeps it alive during the write.
  if (auto logger = Current(); logger && logger->Enabled(level))
    logger->Write(level, std::move(message), std::move(fields));
}
}  // namespace detail

}  // namespace corvane::log
