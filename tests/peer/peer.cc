/*
 * Runs a notary server for tests through the scripts beside this code and reads back what it
 * logged. Start makes a work directory and runs notary-up, which leaves an env file there; its
 * lines supply the server URL and the log paths. The publishing methods hand that directory to
 * notary-publish, so they need a successful Start first, and on failure they return false with the
 * script's output as the error. Stop takes the server down and forgets the directory.
 */
#include "tests/peer/peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tests/testutil/files.h"
#include "tests/testutil/run_process.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::peer {
namespace {

using testutil::ReadFile;

// The scripts bound their own waits; this only guards against a wedged child.
constexpr auto kCommandLimit = std::chrono::seconds(180);

// A TMPDIR that is set but empty counts as unset.
std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

// Query parameters are logged as arrays, since a name may repeat: {"service": ["a", "b"]} gives
// "a". A missing name, an empty array or a first element that is no string gives "".
std::string FirstOrEmpty(const nlohmann::json& query, const char* name) {
  if (!query.is_object() || !query.contains(name)) return "";
  const auto& v = query[name];
  if (v.is_array() && !v.empty() && v[0].is_string()) return v[0].get<std::string>();
  return "";
}

// The type is checked first because get would throw on a value of another type; one odd log field
// then reads as "" instead of ending the test.
std::string StringOr(const nlohmann::json& j, const char* name) {
  if (j.is_object() && j.contains(name) && j[name].is_string()) return j[name].get<std::string>();
  return "";
}

}  // namespace

// The path is fixed at build time, so the scripts are found from whatever working directory the
// test runs in.
std::string ScriptDir() { return std::string(CORVANE_SOURCE_DIR) + "/tests/peer"; }

bool RunCommand(const std::vector<std::string>& args, std::string* output) {
  testutil::ProcessOptions options;
  // Standard error joins the output, so the text that callers report as the error includes the
  // script's own messages.
  options.merge_stderr = true;
  options.own_group = true;
  testutil::Process command(args, options);
  if (!command.started()) {
    *output = std::string("cannot start ") + (args.empty() ? "" : args[0]);
    return false;
  }
  const std::optional<int> status = command.Wait(kCommandLimit);
  *output = std::move(command.out);
  // No status means the limit passed with the command still running. The output gathered so far is
  // kept, with a note added, to show where it got stuck.
  if (!status) {
    command.Kill(SIGTERM);
    output->append("\n(command timed out)");
    return false;
  }
  // The exit code is meaningful only after a normal exit, so a command ended by a signal counts as
  // failed.
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Harmless after an explicit Stop, which leaves workdir_ empty so that the second call returns at
// once.
PeerServer::~PeerServer() { Stop(); }

bool PeerServer::Run(const std::vector<std::string>& args, std::string* output) const {
  return RunCommand(args, output);
}

bool PeerServer::Start(const PeerOptions& options, std::string* err) {
  if (running_) {
    *err = "already started";
    return false;
  }
  std::string templ = TempRoot() + "/corvane-peer-XXXXXX";
  // mkdtemp replaces the X characters in place, so templ holds the real path afterwards.
  if (mkdtemp(templ.data()) == nullptr) {
    *err = "mkdtemp: " + std::string(std::strerror(errno));
    return false;
  }
  workdir_ = templ;
  std::vector<std::string> args = {ScriptDir() + "/notary-up", workdir_, "--watch-pid",
                                   std::to_string(getpid())};
  if (options.tls) args.push_back("--tls");
  if (options.auth) args.push_back("--auth");
  std::string out;
  if (!Run(args, &out)) {
    *err = "notary-up failed:\n" + out;
    // The error_code overload keeps a failed removal from throwing, so the caller still gets the
    // notary-up message. running_ is still false, so notary-down is not run for this attempt.
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
    return false;
  }
  // Set before the env file is read, so that the Stop in the missing-URL branch below also runs
  // notary-down.
  running_ = true;
  std::istringstream env(ReadFile(workdir_ + "/env"));
  std::string line;
  while (std::getline(env, line)) {
    // Splits at the first "=", so a value may contain more of them: "A=b=c" gives the name "A" and
    // the value "b=c". Lines without one are skipped, and so are unknown names.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "NOTARY_URL") url_ = value;
    if (name == "CA_FILE") ca_file_ = value;
    if (name == "TOKEN_URL") token_url_ = value;
    if (name == "TOKEN_LOG") token_log_ = value;
    if (name == "SERVER_LOG") server_log_ = value;
  }
  // Only the server URL is required. Other entries may be missing, and the log readers return an
  // empty list when their path is empty.
  if (url_.empty()) {
    *err = "notary-up wrote no NOTARY_URL:\n" + out;
    Stop();
    return false;
  }
  return true;
}

void PeerServer::Stop() {
  // An empty workdir_ marks that there is nothing to stop, before Start as well as after an
  // earlier Stop.
  if (workdir_.empty()) return;
  std::string out;
  // The result is ignored so that the directory is cleaned up even if the script fails.
  if (running_) Run({ScriptDir() + "/notary-down", workdir_}, &out);
  running_ = false;
  // Setting the variable, even to an empty value, keeps the directory and its logs for inspection;
  // the server is taken down all the same.
  if (std::getenv("CORVANE_KEEP_PEER") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }
  workdir_.clear();
}

bool PeerServer::Publish(const std::string& gun, const std::string& file,
                         const std::string& target_name, std::string* err) {
  std::vector<std::string> args = {ScriptDir() + "/notary-publish", workdir_, gun, file};
  // An empty target name is left out rather than passed as an empty argument.
  if (!target_name.empty()) args.push_back(target_name);
  std::string out;
  if (!Run(args, &out)) {
    *err = out;
    return false;
  }
  return true;
}

bool PeerServer::PublishDelegated(const std::string& gun, const std::string& file,
                                  const std::string& target_name, const std::string& role,
                                  const std::string& paths, std::string* err) {
  std::vector<std::string> args = {ScriptDir() + "/notary-publish", workdir_, gun, file};
  if (!target_name.empty()) args.push_back(target_name);
  // The option follows the optional target name, so the positional arguments keep their places.
  // The paths string goes over as a single argument.
  args.insert(args.end(), {"--delegation", role, paths});
  std::string out;
  if (!Run(args, &out)) {
    *err = out;
    return false;
  }
  return true;
}

bool PeerServer::PublishHashes(const std::string& gun, const std::string& target_name,
                               int64_t length, const std::string& sha256_hex,
                               const std::string& sha512_hex, std::string* err) {
  std::string out;
  // Publishes a target from its length and digests alone, so no file with that content has to
  // exist.
  if (!Run({ScriptDir() + "/notary-publish", workdir_, gun, "--hash", target_name,
            std::to_string(length), sha256_hex, sha512_hex},
           &out)) {
    *err = out;
    return false;
  }
  return true;
}

bool PeerServer::InitWithRoot(const std::string& gun, const std::string& key_file,
                              const std::string& cert_file, std::string* err) {
  std::string out;
  if (!Run({ScriptDir() + "/notary-publish", workdir_, gun, "--init-root", key_file, cert_file},
           &out)) {
    *err = out;
    return false;
  }
  return true;
}

bool PeerServer::RotateRoot(const std::string& gun, std::string* err) {
  std::string out;
  if (!Run({ScriptDir() + "/notary-publish", workdir_, gun, "--rotate-root"}, &out)) {
    *err = out;
    return false;
  }
  return true;
}

bool PeerServer::PurgeDelegationKeys(const std::string& gun, const std::string& role,
                                     std::string* err) {
  std::string out;
  if (!Run({ScriptDir() + "/notary-publish", workdir_, gun, "--purge-keys", role}, &out)) {
    *err = out;
    return false;
  }
  return true;
}

// Reads the whole log again on each call and returns the requests in file order, so a later call
// includes the earlier requests.
std::vector<TokenRequest> PeerServer::TokenRequests() const {
  std::vector<TokenRequest> out;
  if (token_log_.empty()) return out;
  std::istringstream in(ReadFile(token_log_));
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object. A
    // half-written last line is therefore skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    TokenRequest r;
    r.path = StringOr(j, "path");
    r.raw_query = StringOr(j, "raw_query");
    r.user_agent = StringOr(j, "user_agent");
    r.auth_scheme = StringOr(j, "auth_scheme");
    if (j.contains("query")) {
      r.service = FirstOrEmpty(j["query"], "service");
      // Unlike service, every string in scope is kept, in order: ["a", 1, "b"] gives "a" and "b".
      if (j["query"].contains("scope") && j["query"]["scope"].is_array()) {
        for (const auto& s : j["query"]["scope"]) {
          if (s.is_string()) r.scopes.push_back(s.get<std::string>());
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ServerRequest> PeerServer::ServerRequests() const {
  std::vector<ServerRequest> out;
  if (server_log_.empty()) return out;
  std::istringstream in(ReadFile(server_log_));
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // The server log mixes in other messages; only the entry for a completed response describes a
    // finished request.
    if (!j.is_object() || StringOr(j, "msg") != "response completed") continue;
    ServerRequest r;
    // The dots are part of flat key names, not a path into nested objects.
    r.method = StringOr(j, "http.request.method");
    r.uri = StringOr(j, "http.request.uri");
    r.user_agent = StringOr(j, "http.request.useragent");
    r.remote_addr = StringOr(j, "http.request.remoteaddr");
    // Without an integer status the field keeps the default that ServerRequest gives it.
    if (j.contains("http.response.status") && j["http.response.status"].is_number_integer()) {
      r.status = j["http.response.status"].get<int>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace corvane::peer
