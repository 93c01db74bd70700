/*
 * Runs lists of argument words through a flag parser and compares its result, the text it writes,
 * the values it stores and the words it leaves over. Flags are bound to variables by pointer and
 * messages go to a stream set beforehand, so both have to be in place before parsing. The table
 * uses the flags of the download command. A second test prints the usage of an invented tool, to
 * cover layouts which those flags do not produce.
 */
#include "cmd/corvane/flagset.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace corvane::cli {
namespace {

// The initial values equal the defaults the flags are registered with, so `{}` in a row means that
// nothing was changed.
struct Values {
  std::string gun, target, path;
  bool verbose = false;
};

// The flags are listed by name, not in the order of registration: the test registers "gun" first,
// yet "download-path" leads. Empty and false defaults are not mentioned.
constexpr char kUsage[] =
    "Usage of download:\n"
    "  -download-path string\n"
    "    \tThe path to the local folder to store the file.\n"
    "  -gun string\n"
    "    \tThe notary GUN to retrieve the metadata from.\n"
    "  -target string\n"
    "    \tThe target file to retrieve metadata for.\n"
    "  -verbose\n"
    "    \tSets logging level to debug for detailed information on notarization process.\n";

// `want` is compared for kOk and kHelp, `rest` for kOk only. What other rows hold in those fields
// has no effect.
struct Case {
  std::vector<std::string> args;
  ParseResult result;
  std::string output;  // what the parser wrote (kUsage follows for errors and help)
  Values want;
  std::vector<std::string> rest;
};

// A value starts after the first equals sign, so "-target=a=b" stores "a=b". A text flag takes the
// next word even if that is "--", which then does not end parsing. A boolean never takes the next
// word: in "-verbose true -gun h" the word "true" is the first plain one, so all three words are
// left over.
TEST(FlagSetTest, Parse) {
  // When parsing ends, "--" is dropped from the words left over, while a lone "-" or a plain word
  // stays. Complaints name a known or unknown flag with one dash, so "--target" is reported as
  // "-target"; a syntax error repeats the word as typed.
  const Case cases[] = {
      {{}, ParseResult::kOk, "", {}, {}},
      {{"-gun", "h/p", "-target", "t", "-download-path", "d", "-verbose"},
       ParseResult::kOk,
       "",
       {"h/p", "t", "d", true},
       {}},
      {{"--gun=h", "--target=t", "--download-path=d", "--verbose=false"},
       ParseResult::kOk,
       "",
       {"h", "t", "d", false},
       {}},
      {{"-gun=", "-target=a=b"}, ParseResult::kOk, "", {"", "a=b", "", false}, {}},
      // A text flag takes the next word whatever it looks like.
      {{"-gun", "-target", "-download-path", "--"},
       ParseResult::kOk,
       "",
       {"-target", "", "--", false},
       {}},
      // The last value wins.
      {{"-gun", "a", "-gun=b", "-verbose", "-verbose=0"},
       ParseResult::kOk,
       "",
       {"b", "", "", false},
       {}},
      // The first non-flag, a lone dash, and "--" end parsing.
      {{"plain", "-gun", "h"}, ParseResult::kOk, "", {}, {"plain", "-gun", "h"}},
      {{"-gun", "h", "-", "-target", "t"},
       ParseResult::kOk,
       "",
       {"h", "", "", false},
       {"-", "-target", "t"}},
      {{"-gun", "h", "--", "-target", "t"},
       ParseResult::kOk,
       "",
       {"h", "", "", false},
       {"-target", "t"}},
      {{"-verbose", "true", "-gun", "h"},
       ParseResult::kOk,
       "",
       {"", "", "", true},
       {"true", "-gun", "h"}},
      {{"-verbose=1"}, ParseResult::kOk, "", {"", "", "", true}, {}},
      {{"-verbose=True"}, ParseResult::kOk, "", {"", "", "", true}, {}},
      {{"-verbose=F"}, ParseResult::kOk, "", {}, {}},
      // Errors.
      {{"-gun"}, ParseResult::kError, "flag needs an argument: -gun\n", {}, {}},
      {{"--target"}, ParseResult::kError, "flag needs an argument: -target\n", {}, {}},
      {{"-x=1"}, ParseResult::kError, "flag provided but not defined: -x\n", {}, {}},
      {{"-Gun", "h"}, ParseResult::kError, "flag provided but not defined: -Gun\n", {}, {}},
      {{"---gun"}, ParseResult::kError, "bad flag syntax: ---gun\n", {}, {}},
      {{"-=x"}, ParseResult::kError, "bad flag syntax: -=x\n", {}, {}},
      {{"--=x"}, ParseResult::kError, "bad flag syntax: --=x\n", {}, {}},
      {{"-verbose=yes"},
       ParseResult::kError,
       "invalid boolean value \"yes\" for -verbose: parse error\n",
       {},
       {}},
      {{"-verbose="},
       ParseResult::kError,
       "invalid boolean value \"\" for -verbose: parse error\n",
       {},
       {}},
      {{"-verbose=a\"b\\\n\x01"},
       ParseResult::kError,
       "invalid boolean value \"a\\\"b\\\\\\n\\x01\" for -verbose: parse error\n",
       {},
       {}},
      {{"-verbose=tRUE"},
       ParseResult::kError,
       "invalid boolean value \"tRUE\" for -verbose: parse error\n",
       {},
       {}},
      // Help, in every spelling; only the usage is written.
      {{"-h"}, ParseResult::kHelp, "", {}, {}},
      {{"--help"}, ParseResult::kHelp, "", {}, {}},
      {{"-gun", "h", "-help=1", "-target", "t"},
       ParseResult::kHelp,
       "",
       {"h", "", "", false},
       {"-target", "t"}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // Each row needs new variables and a new parser, or values from the row before would still be
    // set. `v` is declared first because the parser holds pointers into it.
    Values v;
    // With kContinueOnError a bad row comes back as a result the test can compare.
    FlagSet flags("download", ErrorHandling::kContinueOnError);
    std::ostringstream out;
    flags.SetOutput(&out);
    flags.StringVar(&v.gun, "gun", "", "The notary GUN to retrieve the metadata from.");
    flags.StringVar(&v.target, "target", "", "The target file to retrieve metadata for.");
    flags.StringVar(&v.path, "download-path", "",
                    "The path to the local folder to store the file.");
    flags.BoolVar(&v.verbose, "verbose", false,
                  "Sets logging level to debug for detailed information on notarization "
                  "process.");
    EXPECT_EQ(flags.Parse(c.args), c.result);
    // Success writes nothing. An error is its one line followed by the usage, and help is the
    // usage alone, since its `output` is empty.
    EXPECT_EQ(out.str(), c.result == ParseResult::kOk ? c.output : c.output + kUsage);
    // Flags in front of the help flag have already taken effect: "-gun h -help=1" leaves "h" in
    // `gun`.
    if (c.result != ParseResult::kError) {
      EXPECT_EQ(v.gun, c.want.gun);
      EXPECT_EQ(v.target, c.want.target);
      EXPECT_EQ(v.path, c.want.path);
      EXPECT_EQ(v.verbose, c.want.verbose);
    }
    if (c.result == ParseResult::kOk) {
      EXPECT_EQ(flags.Args(), c.rest);
    }
  }
}

// The order is by byte value, so "A" comes before "name". A second description line gets the same
// indent as the first. A text default is quoted, a boolean one is not, and false or empty ones are
// left out. The boolean "x" has a one-letter name and no type word, so its description follows on
// the same line after a tab; "A string" still takes two lines.
TEST(FlagSetTest, UsageLayoutOfOtherFlags) {
  std::string s, t;
  bool b = true, x = false;
  FlagSet flags("tool", ErrorHandling::kContinueOnError);
  std::ostringstream out;
  flags.SetOutput(&out);
  flags.StringVar(&s, "name", "me", "Who.\nSecond line.");
  flags.BoolVar(&b, "on", true, "Switch.");
  flags.BoolVar(&x, "x", false, "Short.");
  flags.StringVar(&t, "A", "", "Upper case sorts first.");
  // The usage needs only the registrations; nothing has been parsed.
  flags.Usage();
  EXPECT_EQ(out.str(),
            "Usage of tool:\n"
            "  -A string\n"
            "    \tUpper case sorts first.\n"
            "  -name string\n"
            "    \tWho.\n"
            "    \tSecond line. (default \"me\")\n"
            "  -on\n"
            "    \tSwitch. (default true)\n"
            "  -x\tShort.\n");
}

}  // namespace
}  // namespace corvane::cli
