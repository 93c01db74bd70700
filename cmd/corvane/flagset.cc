/*
 * Parses command-line words by taking them from the front of args_, so what is left there
 * afterwards is the rest of the command line. Each definition stores a setter that writes through
 * the caller's pointer; Parse calls parseOne until it returns false, and parseOne finds the flag
 * by name and runs its setter. Flags must therefore be defined before Parse. Complaints pass
 * through fail, which also prints the usage, and the handling mode then decides between returning
 * and exiting.
 */
#include "cmd/corvane/flagset.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "internal/strutil/strutil.h"

namespace corvane::cli {

bool ParseBool(std::string_view s, bool* value) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *value = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *value = false;
    return true;
  }
  return false;
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = value;
  Flag f;
  f.name = name;
  f.usage = std::move(usage);
  f.default_value = std::move(value);
  f.set = [p](const std::string& v) {
    *p = v;
    return true;
  };
  formal_[std::move(name)] = std::move(f);
}

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Flag f;
  f.name = name;
  f.usage = std::move(usage);
  f.is_bool = true;
  f.default_value = value ? "true" : "false";
  f.set = [p](const std::string& v) { return ParseBool(v, p); };
  formal_[std::move(name)] = std::move(f);
}

void FlagSet::SetOutput(std::ostream* out) { output_ = out; }

std::ostream& FlagSet::out() const { return output_ ? *output_ : std::cerr; }

void FlagSet::Usage() const {
  out() << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  std::ostringstream b;
  for (const auto& [name, f] : formal_) {
    // Two spaces, a dash and a one-letter name make four characters, so a boolean v keeps its help
    // beside it, while "  -gun string" puts it on the next line.
    std::string entry = "  -" + name;
    if (!f.is_bool) entry += " string";
    // A short entry keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    std::string usage;
    for (char c : f.usage) usage += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    entry += usage;
    if (f.is_bool ? f.default_value == "true" : !f.default_value.empty())
      entry += " (default " + (f.is_bool ? f.default_value : strutil::Quote(f.default_value)) + ")";
    b << entry << "\n";
  }
  out() << b.str();
}

ParseResult FlagSet::fail(const std::string& message) {
  // The message repeats a word of the command line as typed.
  out() << strutil::EscapeControls(message) << "\n";
  Usage();
  return ParseResult::kError;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& arguments) {
  // A second Parse replaces the leftover words but does not put the variables back to their
  // defaults.
  args_ = arguments;
  ParseResult result = ParseResult::kOk;
  while (parseOne(&result)) {
  }
  if (handling_ == ErrorHandling::kExitOnError) {
    // std::exit does not destroy local objects, so a stream set by the caller is flushed first.
    out().flush();
    if (result == ParseResult::kHelp) std::exit(0);
    if (result == ParseResult::kError) std::exit(2);
  }
  return result;
}

bool FlagSet::parseOne(ParseResult* result) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or an empty word is no flag and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *result = fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits the word: "-gun=a=b" gives gun the value "a=b", and "-gun=" counts as a
  // given, empty value.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      *result = ParseResult::kHelp;
      return false;
    }
    *result = fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = it->second;
  if (flag.is_bool) {
    // The next word is not looked at: "-verbose false" sets true, and "false" then ends the
    // parsing.
    if (!has_value) value = "true";
    if (!flag.set(value)) {
      *result = fail(
          strutil::Sprintf("invalid boolean value %q for -%s: %v", value, name, "parse error"));
      return false;
    }
    return true;
  }
  // For "-gun -target x" this stores "-target" in gun, and x then ends the parsing.
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) {
    *result = fail("flag needs an argument: -" + name);
    return false;
  }
  flag.set(value);
  return true;
}

}  // namespace corvane::cli
