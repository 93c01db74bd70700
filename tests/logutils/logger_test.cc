/*
 * Follows a log call through the installed logger to the file, the console and, when something
 * fails, stderr. NewLogger joins two writers, a level threshold and a tracking ID; SetLogger makes
 * the result the target of the log functions. An entry at or above the threshold is formatted once
 * its fields are stamped, then written to the file, and goes to the console if the file took it.
 * The fixture's in-memory writers record the lines or fail on demand.
 */
#include "internal/logutils/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/Errors/errors.h"
#include "tests/testutil/regex.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::logutils {
namespace {

using ::testing::HasSubstr;

// Records what it is given; fails when told to.
class MemoryWriter : public log::Writer {
 public:
  // A failing write stores nothing, so the text holds just the lines that were accepted. The
  // failure lasts until fail_with is cleared.
  bool Write(std::string_view data, std::string* err) override {
    if (!fail_with.empty()) {
      *err = fail_with;
      return false;
    }
    text += data;
    return true;
  }
  std::string text;
  std::string fail_with;
};

// Counts how often its text form is taken.
struct Counted {
  // A pointer, so that copies of the struct and const references to it still count in the test's
  // own variable, which must outlive them.
  int* count;
};
std::ostream& operator<<(std::ostream& os, const Counted& c) {
  ++*c.count;
  return os << "counted";
}

class LoggerTest : public ::testing::Test {
 protected:
  // The installed logger is shared by the whole process. Clearing it keeps a later test from
  // logging into this one's writers.
  void TearDown() override { log::SetLogger(nullptr); }
  std::shared_ptr<MemoryWriter> file_ = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryWriter> console_ = std::make_shared<MemoryWriter>();
  // It has the form that NewTrackingId gives: 12 hex digits, a 4, three digits, one of 8, 9, a or
  // b, and 15 more.
  const std::string id_ = "0123456789ab4def8123456789abcdef";
};

// Splits at newlines and also checks that the text ends with one. For "a\nb\n" the start moves
// from 0 to 2 to 4, the text's size; a rest without a newline would leave it short and fail the
// test.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "unterminated line";
  return lines;
}

TEST(TrackingIdTest, Version4Hex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id;
    ASSERT_TRUE(NewTrackingId(&id).ok());
    // These are 32 digits without dashes. The 4 is the UUID version, and the digit from 8 to b
    // carries the variant bits.
    EXPECT_THAT(id, testutil::FullyMatches("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The hook's two fields win over the caller's, even where the caller's value has another type, as
// the number 1 does here. Other fields are kept.
TEST(DefaultFieldHookTest, StampsEveryLevelOverCallerFields) {
  DefaultFieldHook hook("abc");
  EXPECT_EQ(hook.Levels().size(), 7u);
  log::Entry e;
  e.fields["system"] = "other";
  e.fields["tracking_id"] = 1;
  e.fields["kept"] = true;
  hook.Fire(e);
  EXPECT_EQ(e.fields["system"], log::FieldValue("CORVANE"));
  EXPECT_EQ(e.fields["tracking_id"], log::FieldValue("abc"));
  EXPECT_EQ(e.fields["kept"], log::FieldValue(true));
}

// The counter rises when an argument is turned into text, so zero shows that entries below the
// threshold are dropped before that work, by each way of logging tried here.
TEST_F(LoggerTest, ThresholdAndFanOut) {
  log::SetLogger(NewLogger(file_, log::Level::kWarning, id_, console_));
  int formatted = 0;
  log::Info("info ", Counted{&formatted});
  log::Debug("debug ", Counted{&formatted});
  log::Printf("printf %v", Counted{&formatted});
  log::WithFields({{"a", 1}}).Logf(log::Level::kInfo, "%v", Counted{&formatted});
  EXPECT_EQ(formatted, 0) << "an entry below the threshold must not be built";
  EXPECT_EQ(file_->text, "");
  EXPECT_EQ(console_->text, "");

  // A space goes between two neighbouring arguments when neither is a string, so 1 and 2 become "1
  // 2", while the strings bring their own spaces.
  log::Error("bad <thing> & ", 1, 2, " x");
  log::Warn("careful");
  const auto lines = Lines(file_->text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(console_->text, file_->text);
  // The time is matched by its form alone, as the test sets neither the clock nor the zone.
  EXPECT_THAT(lines[0], testutil::FullyMatches(
                            R"(\{"context":\{"system":"CORVANE","tracking_id":")" + id_ +
                            R"("\},"level":"error","msg":"bad \\u003cthing\\u003e \\u0026 1 2 x",)"
                            R"("time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
                            R"re((Z|[+-][0-9]{2}:[0-9]{2})"\})re"));
  EXPECT_THAT(lines[1], HasSubstr(R"("level":"warning","msg":"careful")"));
}

// The operations of nested errors are listed from the outermost inward. The "tracking" field comes
// with the error and is separate from the hook's "tracking_id".
TEST_F(LoggerTest, StructuredErrorsGoThroughTheSameLines) {
  log::SetLogger(NewLogger(file_, log::Level::kDebug, id_, console_));
  corvane::error inner = errors::E(errors::Op{"inner.op"}, errors::Message{"inner failed"});
  errors::LogError(errors::E(errors::Op{"outer.op"}, errors::KindNotExist,
                             errors::Message{"outer failed"}, inner));
  errors::LogError(corvane::error::Plain("plain <failure>"));
  const auto lines = Lines(file_->text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"({"context":{"kind":5,"operations":["outer.op","inner.op"],)"
                                  R"("system":"CORVANE","tracking":"","tracking_id":")"));
  // A raw string: it looks for a backslash and an n, the escaped break between the outer and inner
  // message. A real newline would have split the entry into two lines.
  EXPECT_THAT(lines[0], HasSubstr(R"(:\n\t)"));
  EXPECT_THAT(lines[1], HasSubstr(R"("level":"error","msg":"plain \u003cfailure\u003e")"));
}

TEST_F(LoggerTest, FileFailureKeepsLineOffConsole) {
  file_->fail_with = "write length 201 exceeds maximum file size 100";
  log::SetLogger(NewLogger(file_, log::Level::kDebug, id_, console_));
  ::testing::internal::CaptureStderr();
  log::Info("lost");
  // The logger stays in use after a failure; once the writer recovers, the next entry reaches both
  // places.
  file_->fail_with.clear();
  log::Info("kept");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to write to log, write length 201 exceeds maximum file size 100\n");
  EXPECT_THAT(console_->text, Not(HasSubstr("lost")));
  EXPECT_EQ(Lines(console_->text).size(), 1u);
  EXPECT_EQ(console_->text, file_->text);
}

// The file is written first, so a broken console does not lose the line; it is still reported on
// stderr.
TEST_F(LoggerTest, ConsoleFailureKeepsLineInFile) {
  console_->fail_with = "write /dev/stdout: broken pipe";
  log::SetLogger(NewLogger(file_, log::Level::kDebug, id_, console_));
  ::testing::internal::CaptureStderr();
  log::Info("only in file");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log, write /dev/stdout: broken pipe\n");
  EXPECT_THAT(file_->text, HasSubstr("only in file"));
}

TEST_F(LoggerTest, OversizeLineThroughTheRealFile) {
  testutil::TempDir dir;
  RotatingFileOptions o;
  o.filename = dir / "cvn-cli.log";
  auto file = std::make_shared<RotatingFileWriter>(o);
  log::SetLogger(NewLogger(file, log::Level::kDebug, id_, console_));
  ::testing::internal::CaptureStderr();
  // The message alone is as long as the limit of 10485760 bytes, so the JSON around it takes the
  // line over.
  log::Info(std::string(10485760, 'x'));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err,
              testutil::FullyMatches("Failed to write to log, write length [0-9]+ exceeds maximum "
                                     "file size 10485760\n"));
  EXPECT_EQ(console_->text, "");
  // The line is refused before the log file is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "cvn-cli.log"));
}

// Formatting fails before either writer is called, so both stay empty, and the report starts with
// other words than a failed write does.
TEST_F(LoggerTest, UnformattableEntry) {
  log::SetLogger(NewLogger(file_, log::Level::kDebug, id_, console_));
  ::testing::internal::CaptureStderr();
  log::WithFields({{"ratio", std::nan("")}}).Log(log::Level::kInfo, "x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported value: "
            "NaN\n");
  EXPECT_EQ(file_->text + console_->text, "");
}

}  // namespace
}  // namespace corvane::logutils
