#include "internal/Errors/errors.h"

#include <gtest/gtest.h>

#include "tests/testutil/capture_log.h"

namespace corvane::errors {
namespace {

TEST(ErrorText, FollowsTheJoiningRules) {
  struct Case {
    const char* name;
    corvane::error err;
    std::string text;
  };
  const corvane::error platform = corvane::error::Plain("T");
  // Text is compared byte for byte, so separators count. In "nested op" the kind moves up to the
  // outer error, leaving the inner one just its op, which goes on a new tabbed line: "a: item does
  // not exist <5>:\n\tb". In "message pulled up" nothing is left inside, so no second line
  // appears. "config load" passes the cause first yet it prints last, so argument order does not
  // set text order.
  const Case cases[] = {
      {"kind only", E(KindNotExist), "item does not exist <5>"},
      {"unknown kind", E(Kind{2}), "unknown error kind <2>"},
      {"kind zero", E(Kind{0}), ""},
      {"severity only", E(SeverityWarning), ""},
      {"message and cause", E(Message{"Could not create new GET request"}, platform),
       "Could not create new GET request: T"},
      {"config load",
       E(platform, Message{"Failed to load config file"}, Op{"internal.agent.config.loadFromFile"},
         KindInternal),
       "internal.agent.config.loadFromFile: internal error <13>: Failed to load config file: T"},
      {"nested op", E(Op{"a"}, E(Op{"b"}, KindNotExist).result),
       "a: item does not exist <5>:\n\tb"},
      {"message pulled up", E(Op{"a"}, E(Message{"m"}).result), "a: m"},
      {"duplicate message cleared", E(Message{"m"}, E(Message{"m"}, Op{"x"}).result), "m:\n\tx"},
      {"inner message hidden", E(Message{"m1"}, E(Message{"m2"}).result), "m1"},
      {"tracking id", E(TrackingId{"t1"}, Op{"o"}), "o: trackingid=t1"},
      {"later argument wins", E(Op{"a"}, Op{"b"}), "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text) << c.name;
}

TEST(ErrorMerge, Severity) {
  struct Case {
    Severity outer, inner, want_outer, want_inner;
  };
  // The outer error takes the inner severity when its own is unset or less severe, and the inner
  // one is then cleared. Equal severities also clear the inner one. Only a more severe outer value
  // leaves both in place, as with Error around Info.
  const Case cases[] = {
      {SeverityWarning, SeverityWarning, SeverityWarning, Severity{}},
      {SeverityInfo, SeverityError, SeverityError, Severity{}},
      {SeverityError, SeverityInfo, SeverityError, SeverityInfo},
      {SeverityWarning, Severity{}, SeverityWarning, Severity{}},
      {Severity{}, SeverityInfo, SeverityInfo, Severity{}},
  };
  for (const auto& c : cases) {
    corvane::error inner = E(Op{"in"}, c.inner);
    corvane::error outer = E(Op{"out"}, c.outer, inner);
    const Error* e = outer.AsError();
    // An ASSERT, because the next lines dereference e.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Severity.value, c.want_outer.value);
    // Read through Err, since the clearing shows in the wrapped error and not in the local inner.
    EXPECT_EQ(e->Err.AsError()->Severity.value, c.want_inner.value);
  }
}

TEST(ErrorMerge, CallersErrorUnchanged) {
  corvane::error inner = E(Op{"b"}, KindNotExist, Message{"m"});
  corvane::error outer = E(Op{"a"}, inner);
  EXPECT_EQ(outer.AsError()->Kind.value, 5);
  EXPECT_EQ(outer.AsError()->Message, "m");
  // Kind and message were pulled up into outer, yet the caller's inner must keep both, so the
  // merge may not write through to it.
  EXPECT_EQ(inner.AsError()->Kind.value, 5);
  EXPECT_EQ(inner.AsError()->Message, "m");
  EXPECT_EQ(inner.Text(), "b: item does not exist <5>: m");
}

TEST(ErrorStrings, KindAndSeverityTables) {
  EXPECT_EQ(KindExpired.String(), "item has expired");
  EXPECT_EQ(KindIO.String(), "I/O error");
  // String() gives the bare name; the "<2>" style number is added only in Text().
  EXPECT_EQ(Kind{9999}.String(), "unknown error kind");
  EXPECT_EQ(Severity{0}.String(), "unknown");
  EXPECT_EQ(Severity{6}.String(), "unknown");
  EXPECT_EQ(SeverityDebug.String(), "debug");
}

TEST(ErrorOps, WalksTheChain) {
  corvane::error e = E(Op{"a"}, E(Op{"b"}, corvane::error::Plain("x")).result);
  // The plain cause at the end of the chain adds no entry.
  EXPECT_EQ(Ops(*e.AsError()), (std::vector<std::string>{"a", "b"}));
  // An error without an op still yields one empty entry.
  EXPECT_EQ(Ops(*E(Message{"m"}).result.AsError()), (std::vector<std::string>{""}));
}

TEST(ErrorBadCall, NilAndUnknownArguments) {
  // A nil cause is a bad call: the message "m" is dropped and the result is a plain error, so
  // AsError() is null.
  corvane::error nil_result = E(Message{"m"}, corvane::error());
  EXPECT_EQ(nil_result.Text(), "unknown type <nil>, value <nil> in error call");
  EXPECT_EQ(nil_result.AsError(), nullptr);
  corvane::error int_result = E(Message{"m"}, 42);
  EXPECT_EQ(int_result.Text(), "unknown type int, value 42 in error call");
}

// The bad call's log line names the line that called E, not the header.
TEST(ErrorBadCall, LogNamesTheCaller) {
  testutil::CapturedLog captured;
  const unsigned line = __LINE__ + 1;
  corvane::error bad = E(Message{"m"}, 7);
  EXPECT_EQ(captured.Lines(),
            std::vector<std::string>{"info: errors.E: bad call from " + std::string(__FILE__) +
                                     ":" + std::to_string(line) + ": [m 7]"});
}

// A code changes what callers decide, never what the user sees, and a wrap
// keeps it however deep the cause lies.
TEST(ErrorCode, KeptApartFromTheTextAndThroughWraps) {
  corvane::error plain = corvane::error::Plain("x");
  corvane::error expired = plain.WithCode(corvane::error::Code::kExpired);
  EXPECT_TRUE(expired.IsExpired());
  EXPECT_FALSE(plain.IsExpired());  // the original is not changed
  EXPECT_EQ(expired.Text(), "x");
  EXPECT_EQ(corvane::error().WithCode(corvane::error::Code::kExpired).code(),
            corvane::error::Code::kUnknown);  // success stays success

  const corvane::error url = corvane::error::Url("Get \"u\": refused");
  const corvane::error once = E(Message{"Could not reach client at: u"}, url);
  const corvane::error twice = E(Op{"outer"}, KindNotExist, once);
  EXPECT_TRUE(url.IsTransport());
  EXPECT_TRUE(once.IsTransport());
  EXPECT_TRUE(twice.IsTransport());
  EXPECT_TRUE(twice.AsError()->Err.IsTransport());  // the folded copy of once
  const corvane::error coded_error = once.WithCode(corvane::error::Code::kExpired);
  EXPECT_TRUE(E(Op{"outer"}, coded_error).result.IsExpired());
  EXPECT_EQ(E(Message{"m"}).result.code(), corvane::error::Code::kUnknown);
}

}  // namespace
}  // namespace corvane::errors
