// The scene of the tests that drive the built program against a crafted
// trust server: a repository published on a test signer's repo_server that
// is both the trust server and the store, and a working directory for the
// program (configuration, trust directory, log, download folder).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil/digest.h"
#include "tests/testutil/files.h"
#include "tests/testutil/run_process.h"
#include "tests/testutil/temp_dir.h"
#include "tests/tufsigner/repo.h"
#include "tests/tufsigner/repo_server.h"

namespace corvane::adversarial {

namespace fs = std::filesystem;
using nlohmann::json;
using tufsigner::CertOptions;
using tufsigner::Files;
using tufsigner::Key;
using tufsigner::KeyType;
using tufsigner::Repo;
using tufsigner::RepoServer;

inline constexpr char kTarget[] = "hello.txt";
inline constexpr char kContent[] = "hello corvane\n";
inline constexpr char kEvil[] = "hello attacker\n";
// A fixed past date, so that expiry texts are exact.
inline constexpr char kPast[] = "Wed Jan 1 00:00:00 UTC 2020";
inline const auto kPastTime = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};

inline std::string Sha256Hex(const std::string& bytes) {
  return testutil::Hex(testutil::Sha256(bytes));
}

// The served file name that `files` holds for a role by its hash.
inline std::string ByHash(const Files& files, const std::string& role) {
  const std::string hex = Sha256Hex(files.at(role + ".json"));
  return role + "." + hex + ".json";
}

// One scene: a crafted-repository server that is both the trust server and
// the store, a repository published on it, and a working directory for the
// program (configuration, trust directory, log, download folder).
class Scene {
 public:
  Scene(RepoServer& server, RepoServer& other) : server_(server), other_(other) {
    if (std::getenv("ADVERSARIAL_KEEP") != nullptr) temp_.Keep();
    gun_ = "127.0.0.1:" + std::to_string(server_.port()) + "/files";
    name_ = server_.StoreGun();
    repo_ = std::make_unique<Repo>(name_);
    repo_->AddTarget("targets", kTarget, kContent);
    Store(kTarget, kContent);
    WriteConfig(server_.url());
  }

  Repo& repo() { return *repo_; }
  RepoServer& server() { return server_; }
  // A second server: another host for the program.
  RepoServer& other() { return other_; }
  const std::string& gun() const { return gun_; }
  const std::string& name() const { return name_; }  // the repository name
  const fs::path& work() const { return work_; }
  std::string trust_url() const { return server_.url() + "/v2/" + name_ + "/_trust/tuf/"; }

  void WriteConfig(const std::string& server_url) {
    json cfg = {
        {"notary_server_url", server_url}, {"notary_local_dir", ".trust"}, {"log_level", "info"}};
    std::ofstream(work_ / "cvn-config.json") << cfg.dump();
  }

  // Serves `content` at the store location of target `name` and keeps it as
  // the honest content.
  void Store(const std::string& name, const std::string& content) {
    store_[name] = content;
    server_.AddFile("files/" + name, content);
  }
  // Serves other content there, leaving the honest content on record.
  void StoreForged(const std::string& name, const std::string& content) {
    server_.AddFile("files/" + name, content);
  }

  // Builds the repository as it stands and serves it as the honest state.
  Files Publish() {
    honest_ = repo_->Build();
    server_.ServeRepo(name_, honest_);
    return honest_;
  }
  // Serves files without making them the honest state.
  void Serve(const Files& files) { server_.ServeRepo(name_, files); }
  // Adds knobs of the server, keyed by file below the trust URL or by any
  // absolute path (a knob for the same path is replaced).
  void Knobs(const json& by_file) {
    for (const auto& [file, knob] : by_file.items()) Knob(file, knob);
  }
  void Knob(const std::string& file, const json& knob) {
    knobs_[file.starts_with("/") ? file : "/v2/" + name_ + "/_trust/tuf/" + file] = knob;
    server_.SetKnobs(knobs_);
  }

  // Runs `program` (a program of the build folder: corvane, or
  // corvane_low_rate_floor, whose rate floor is 65,536 bytes in 3 s).
  testutil::ProcessResult Download(const std::string& target = kTarget,
                                   std::chrono::milliseconds limit = std::chrono::seconds(120),
                                   const std::string& program = "corvane") {
    // A target name's folder part must exist below the download folder.
    fs::create_directories((work_ / "dl" / target).parent_path());
    const std::string binary = std::string(CORVANE_BINARY_DIR) + "/" + program;
    return testutil::RunProcess(
        binary, {binary, "download", "-gun", gun_, "-target", target, "-download-path", "dl"},
        work_.string(), limit);
  }

  // A run that must succeed and leave the honest content.
  void ExpectVerified(const std::string& target = kTarget) {
    server_.ClearRequests();
    testutil::ProcessResult r = Download(target);
    ASSERT_EQ(r.status, 0) << r.out << r.err << RequestLog();
    EXPECT_EQ(LastLine(r.out), target + " successfully notarized.");
    EXPECT_EQ(testutil::ReadFile(work_ / "dl" / target), store_.at(target));
  }

  // Serves the honest state again (repository, store, no knobs).
  void Restore() {
    knobs_ = json::object();
    server_.SetKnobs(knobs_);
    server_.ServeRepo(name_, honest_);
    for (const auto& [name, content] : store_) server_.AddFile("files/" + name, content);
  }

  // Every file below the download folder, with its content.
  std::map<std::string, std::string> Downloaded() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(work_ / "dl")) return out;
    for (const auto& e : fs::recursive_directory_iterator(work_ / "dl")) {
      if (e.is_directory()) continue;
      out[fs::relative(e.path(), work_ / "dl").string()] = testutil::ReadFile(e.path());
    }
    return out;
  }

  // The paths the server was asked for since the last ClearRequests.
  std::string RequestLog() const {
    std::string out = "requests:\n";
    for (const auto& r : server_.Requests()) out += "  " + r.value("path", "") + "\n";
    return out;
  }

  static std::string LastLine(const std::string& out) {
    std::string last;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) last = line;
    }
    return last;
  }

  Files& honest() { return honest_; }

 private:
  RepoServer& server_;
  RepoServer& other_;
  json knobs_ = json::object();
  testutil::TempDir temp_;
  fs::path work_ = temp_.path();
  std::string gun_, name_;
  std::unique_ptr<Repo> repo_;
  Files honest_;
  std::map<std::string, std::string> store_;
};

// A run that fills the cache from the honest repository.
inline void WarmUp(Scene& s) {
  s.Publish();
  s.ExpectVerified();
}

// Publishes a new honest version of the top-level roles.
inline void Republish(Scene& s) {
  ++s.repo().targets().version;
  ++s.repo().snapshot().version;
  ++s.repo().timestamp().version;
  s.Publish();
}

// After an attack made with the repository's own keys (a stolen key, or the
// server's): the publisher's next honest state, past every version the
// attack showed, served once the attack is over.
inline void Supersede(Scene& s) {
  for (const char* role : {"targets", "snapshot", "timestamp"}) {
    tufsigner::Role& r = s.repo().role(role);
    r.version += 10;
    r.expires = s.repo().now() + std::chrono::hours(24 * 30);
  }
  s.honest() = s.repo().Build();
}

// Serves what `evil` (a copy of the publisher's repository in the
// attacker's hands) builds.
inline void ServeForged(Scene& s, Repo& evil) { s.Serve(evil.Build()); }

// Puts the trust server behind bearer-token authentication: the ping and
// every metadata file answer 401 with a challenge whose realm is /auth on
// the same server, which answers with `token_knob`; requests that carry the
// token "t0k" pass, unless accept_token is false.
inline void TokenAuth(Scene& s, const json& token_knob, bool accept_token = true) {
  const std::string challenge =
      "Bearer realm=\"" + s.server().url() + "/auth\",service=\"adversarial\"";
  const json challenged = {{"status", 401}, {"headers", {{"WWW-Authenticate", challenge}}}};
  s.Knob("/v2/", challenged);
  json guarded = challenged;
  if (accept_token) guarded["unless_header"] = {"Authorization", "Bearer t0k"};
  for (const auto& [file, bytes] : s.honest()) s.Knob(file, guarded);
  json token = token_knob;
  token["status"] = 200;
  s.Knob("/auth", token);
}

}  // namespace corvane::adversarial
