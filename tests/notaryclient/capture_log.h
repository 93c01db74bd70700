// Installs a process-wide logger that records "level: message" lines, for
// tests that check which lines a step logs and in which order.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/log/log.h"

namespace corvane::testing {

// The line format is fixed and carries no time or source, so tests can compare whole vectors of
// lines.
class CapturedLog {
 public:
  // The logger and this object share the sink, so Lines() can read what the logger wrote.
  explicit CapturedLog(log::Level threshold = log::Level::kDebug) : sink_(new Sink) {
    log::SetLogger(std::make_shared<log::Logger>(threshold, std::make_unique<Plain>(), sink_));
  }
  // No earlier logger is saved and null is installed, so captures do not nest.
  ~CapturedLog() { log::SetLogger(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Returns a copy taken under the lock, so a thread still logging cannot change the result while
  // a test compares it.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return sink_->lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Plain : log::Formatter {
    bool Format(const log::Entry& e, std::string* line, std::string*) override {
      *line = std::string(log::LevelName(e.level)) + ": " + e.message;
      return true;
    }
  };
  struct Sink : log::Writer {
    std::mutex mu;
    std::vector<std::string> lines;
    bool Write(std::string_view data, std::string*) override {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(data);
      return true;
    }
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace corvane::testing
