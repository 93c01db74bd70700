// A small command-line flag parser for single-dash flags.
//
// Rules: a word of two or more characters that starts with "-" is a flag, one
// or two dashes alike; "--" ends the flags and is consumed; the first other
// word ends parsing and it and the rest are left in Args(). "-name=value" sets
// a value; a boolean flag without "=" is set to true; a text flag without "="
// takes the next word, whatever it looks like. A flag given twice keeps the
// last value. -h and -help, when not defined, ask for the usage.
//
// Complaints and the usage go to the output (standard error by default).
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

enum class ErrorHandling {
  kContinueOnError,  // Parse returns kError or kHelp
  kExitOnError,      // a parse error ends the process with 2, a help request with 0
};

enum class ParseResult { kOk, kHelp, kError };

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);

  // Defines a text flag stored in *p (set to value now). p must outlive the set.
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  // Defines a boolean flag stored in *p (set to value now).
  void BoolVar(bool* p, std::string name, bool value, std::string usage);

  // Where complaints and usage go; nullptr restores standard error.
  void SetOutput(std::ostream* out);

  // Parses the arguments (without the program or command name).
  ParseResult Parse(const std::vector<std::string>& arguments);

  // The words left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Name() const { return name_; }

  // "Usage of <name>:" followed by PrintDefaults.
  void Usage() const;
  // One entry per flag in lexical order of the names.
  void PrintDefaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool is_bool = false;
    std::string default_value;
    std::function<bool(const std::string&)> set;  // false when the value is not accepted
  };

  // Parses one flag; false when parsing stops (ok or not, see *result).
  bool parseOne(ParseResult* result);
  ParseResult fail(const std::string& message);
  std::ostream& out() const;

  std::string name_;
  ErrorHandling handling_;
  std::ostream* output_ = nullptr;
  std::map<std::string, Flag> formal_;  // ordered: the usage lists names lexically
  std::vector<std::string> args_;
};

// The values strconv-style booleans accept: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBool(std::string_view s, bool* value);

}  // namespace corvane::cli
