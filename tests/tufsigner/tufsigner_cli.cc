// Writes a signed trust repository (as the trust server serves it) to a
// directory, for benchmarks and shell-driven tests.
//
//   tufsigner_cli --gun GUN --out DIR [--target NAME=FILE]... [--targets-from DIR]
//                 [--synthetic N] [--delegations N] [--per-delegation M]
//                 [--delegation-certs yes]
//
// --targets-from lists every regular file below DIR under its relative path;
// --synthetic adds N targets "syn/<i>" (content "<i>"); --delegations adds N
// roles "targets/d<i>" with path "d<i>/", each listing M targets "d<i>/<j>"
// (content "<i>/<j>"); --delegation-certs yes gives each of those roles a key
// of its own as a certificate, as `notary delegation add` does.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/tufsigner/repo.h"

namespace fs = std::filesystem;
using corvane::tufsigner::Key;
using corvane::tufsigner::Repo;

namespace {

int Usage() {
  std::cerr << "usage: tufsigner_cli --gun GUN --out DIR [--target NAME=FILE]... "
               "[--targets-from DIR] [--synthetic N] [--delegations N] [--per-delegation M] "
               "[--delegation-certs yes]\n";
  return 2;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string gun, out, from;
  std::vector<std::pair<std::string, std::string>> targets;
  long synthetic = 0, delegations = 0, per_delegation = 0;
  bool delegation_certs = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--gun") {
      gun = v;
    } else if (a == "--out") {
      out = v;
    } else if (a == "--target") {
      size_t eq = v.find('=');
      if (eq == std::string::npos) return Usage();
      targets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--targets-from") {
      from = v;
    } else if (a == "--synthetic") {
      synthetic = std::stol(v);
    } else if (a == "--delegations") {
      delegations = std::stol(v);
    } else if (a == "--per-delegation") {
      per_delegation = std::stol(v);
    } else if (a == "--delegation-certs") {
      delegation_certs = v == "yes";
    } else {
      return Usage();
    }
  }
  if (gun.empty() || out.empty()) return Usage();

  try {
    Repo repo(gun);
    for (const auto& [name, file] : targets) repo.AddTarget("targets", name, ReadAll(file));
    if (!from.empty()) {
      for (const auto& e : fs::recursive_directory_iterator(from)) {
        if (!e.is_regular_file()) continue;
        repo.AddTarget("targets", fs::relative(e.path(), from).generic_string(), ReadAll(e.path()));
      }
    }
    for (long i = 0; i < synthetic; ++i) {
      repo.AddTarget("targets", "syn/" + std::to_string(i), std::to_string(i));
    }
    for (long d = 0; d < delegations; ++d) {
      const std::string dir = "d" + std::to_string(d);
      Key key = Key::Generate();
      if (delegation_certs) key = key.WithCertificate("delegate " + dir);
      repo.Delegate("targets", "targets/" + dir, {key}, std::vector<std::string>{dir + "/"});
      for (long j = 0; j < per_delegation; ++j) {
        repo.AddTarget("targets/" + dir, dir + "/" + std::to_string(j),
                       std::to_string(d) + "/" + std::to_string(j));
      }
    }
    Repo::WriteTree(repo.Build(), out);
  } catch (const std::exception& e) {
    std::cerr << "tufsigner_cli: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
