// A trust directory, a pinned clock and a log capture for repository tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/tuf/repository.h"
#include "tests/testutil/capture_log.h"
#include "tests/testutil/temp_dir.h"
#include "tests/tuf/testdata.h"

namespace corvane::tuf::testing {

inline const std::string kServer = "http://127.0.0.1:4443";

class RepositoryFixture : public ::testing::Test {
 protected:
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

  testutil::TempDir temp_;
  std::string root_ = temp_.path();
  std::string trust_dir_ = root_ + "/trust";
  std::chrono::system_clock::time_point now_ = TimeOf("2030-01-01T00:01:00Z");
  testutil::CapturedLog log_;
};

}  // namespace corvane::tuf::testing
