// Installs a process-wide logger that records each entry as a line
// "level: message", for tests that check which lines a step logs and in
// which order. The logger is removed again when the object goes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/log/log.h"

namespace corvane::testutil {

class CapturedLog {
 public:
  explicit CapturedLog(log::Level threshold = log::Level::kDebug) : sink_(new Sink) {
    log::SetLogger(std::make_shared<log::Logger>(threshold, std::make_unique<Plain>(), sink_));
  }
  ~CapturedLog() { log::SetLogger(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return sink_->lines;
  }
  // Every line followed by "\n".
  std::string Text() const {
    std::string text;
    for (const auto& line : Lines()) text += line + "\n";
    return text;
  }
  bool Has(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // Lines that start with `prefix`.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.starts_with(prefix);
    return n;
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

}  // namespace corvane::testutil
