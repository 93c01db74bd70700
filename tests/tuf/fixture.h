// A trust directory, a pinned clock and a log capture for repository tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/log/log.h"
#include "internal/tuf/repository.h"
#include "tests/tuf/testdata.h"

namespace corvane::tuf::testing {

inline const std::string kServer = "http://127.0.0.1:4443";

// Collects every log entry as "level: message".
class LogCapture {
 public:
  LogCapture() {
    auto writer = std::make_shared<Sink>(this);
    log::SetLogger(
        std::make_shared<log::Logger>(log::Level::kDebug, std::make_unique<PlainFormat>(), writer));
  }
  ~LogCapture() { log::SetLogger(nullptr); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  struct PlainFormat : log::Formatter {
    bool Format(const log::Entry& e, std::string* line, std::string*) override {
      *line = std::string(log::LevelName(e.level)) + ": " + e.message + "\n";
      return true;
    }
  };
  struct Sink : log::Writer {
    explicit Sink(LogCapture* c) : c(c) {}
    bool Write(std::string_view data, std::string*) override {
      std::lock_guard lock(c->mu_);
      c->lines_.emplace_back(data.substr(0, data.size() - 1));
      return true;
    }
    LogCapture* c;
  };
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class RepositoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-tuf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    trust_dir_ = root_ + "/trust";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Opens gun below the trust directory, reading through remote, with the
  // clock at now_.
  std::unique_ptr<Repository> Open(const std::string& gun, std::shared_ptr<Remote> remote) {
    RepositoryOptions options;
    options.now = [this] { return now_; };
    std::unique_ptr<Repository> repo;
    auto err = Repository::Open(trust_dir_, gun, kServer, std::move(remote), options, &repo);
    EXPECT_FALSE(err) << err;
    return repo;
  }

  std::string root_;
  std::string trust_dir_;
  std::chrono::system_clock::time_point now_ = TimeOf("2030-01-01T00:01:00Z");
  LogCapture log_;
};

}  // namespace corvane::tuf::testing
