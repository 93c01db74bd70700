/*
 * Checks how a log entry becomes one line of JSON, first by its parts (strings, values, times) and
 * then as the whole line. The Append functions add to a string the caller owns, and a value that
 * JSON cannot hold is reported by a false result with a text in err. Times are written in the
 * local zone, which is state of the whole process, so tests that compare an exact time set TZ
 * through ScopedTz first.
 */
#include "internal/logutils/json_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/Errors/errors.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::logutils {
namespace {

using corvane::testutil::At;
using nlohmann::json;

// The result includes the surrounding quotes, which AppendJsonString writes itself.
std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(s, &out);
  return out;
}

// Besides what JSON requires, "<", ">", "&" and the separators U+2028 and U+2029 are escaped,
// while other valid UTF-8 passes unchanged. Invalid input gives one U+FFFD per bad byte:
// "\xe2\x82x" becomes two of them and then the x. The case with a NUL passes its length, since the
// literal would otherwise end there.
TEST(JsonStringTest, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"nl\ncr\rtab\t", R"("nl\ncr\rtab\t")"},
      {"nested:\n\tcause", R"("nested:\n\tcause")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x08\x0c\x1b\x1f", R"("\u0001\u0008\u000c\u001b\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},          // broken continuation
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

// Whole doubles lose their fraction, exponents have no padding zero, and binary data becomes a
// base64 string. The smallest int64 is written as a subtraction because its digits without the
// sign do not fit the type.
TEST(JsonValueTest, CompactSortedAndNatural) {
  struct Case {
    json in;
    std::string want;
  } cases[] = {
      {json::object({{"b", 1}, {"a", json::object({{"z", true}, {"B", nullptr}})}}),
       R"({"a":{"B":null,"z":true},"b":1})"},
      // Byte order: upper case before lower case, multi-byte after ASCII.
      {json::object({{"\xc3\xa9", 1}, {"e", 2}, {"E", 3}, {"_", 4}}),
       "{\"E\":3,\"_\":4,\"e\":2,\"\xc3\xa9\":1}"},
      {json::array({"x", -5, 7u, 1.5, json::array()}), R"(["x",-5,7,1.5,[]])"},
      {json(100.0), "100"},
      {json(1e21), "1e+21"},
      {json(1e-7), "1e-7"},
      {json(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {json::binary({'h', 'i'}), R"("aGk=")"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    ASSERT_TRUE(AppendJson(c.in, &out, &err)) << err;
    EXPECT_EQ(out, c.want);
  }
}

// JSON has no form for NaN or the infinities. The value sits inside an array, so the failure has
// to come up from a nested level.
TEST(JsonValueTest, UnsupportedNumbersFail) {
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::string out, err;
    EXPECT_FALSE(AppendJson(json::array({v}), &out, &err));
    EXPECT_TRUE(err.starts_with("json: unsupported value: ")) << err;
  }
}

// Sets TZ for one test and restores it.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied at once, since setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A variable that was not set is removed again rather than left empty, because an empty TZ is a
  // setting of its own.
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The 999 milliseconds are cut off, not rounded up: the seconds stay 33 in each zone.
TEST(FormatTimeTest, LocalTimeWithOffset) {
  const auto t = At(2021, 7, 14, 8, 22, 33, 999);
  {
    // An offset of zero is written as "Z", not "+00:00".
    ScopedTz tz("UTC0");
    EXPECT_EQ(FormatTime(t), "2021-07-14T08:22:33Z");
  }
  {
    // In a POSIX TZ string the sign counts westward, so "CET-1" is one hour ahead of UTC. July
    // falls within the summer time rule, which makes it two: 08:22 becomes 10:22.
    ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatTime(t), "2021-07-14T10:22:33+02:00");
  }
  {
    // West of UTC by 5:30, so 08:22:33 becomes 02:52:33 and the offset needs its minutes.
    ScopedTz tz("XST+5:30");
    EXPECT_EQ(FormatTime(t), "2021-07-14T02:52:33-05:30");
  }
}

TEST(JsonLineFormatterTest, WholeLine) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  log::Entry entry;
  entry.level = log::Level::kWarning;
  entry.time = At(2021, 7, 14, 8, 22, 33);
  entry.message = "Failed <a> & b:\n\tcause";
  entry.fields["tracking_id"] = "0123456789ab4def8123456789abcdef";
  entry.fields["system"] = "CORVANE";
  entry.fields["operations"] = std::vector<std::string>{"op.a", "op.b"};
  entry.fields["kind"] = 5;
  entry.fields["cause"] = "open x: permission denied";
  std::string line, err;
  ASSERT_TRUE(JsonLineFormatter().Format(entry, &line, &err)) << err;
  // Keys come out sorted at both levels, whatever order the fields were set in. The line breaks in
  // the message are escaped, so the one real newline is the one that ends the line.
  EXPECT_EQ(line,
            R"({"context":{"cause":"open x: permission denied","kind":5,)"
            R"("operations":["op.a","op.b"],"system":"CORVANE",)"
            R"("tracking_id":"0123456789ab4def8123456789abcdef"},"level":"warning",)"
            R"("msg":"Failed \u003ca\u003e \u0026 b:\n\tcause","time":"2021-07-14T10:22:33+02:00"})"
            "\n");
}

TEST(JsonLineFormatterTest, EmptyFieldsStillHaveContext) {
  log::Entry entry;
  entry.level = log::Level::kTrace;
  entry.message = "m";
  std::string line, err;
  ASSERT_TRUE(JsonLineFormatter().Format(entry, &line, &err));
  // The entry's time was not set, so the comparison stops before its value.
  EXPECT_TRUE(line.starts_with(R"({"context":{},"level":"trace","msg":"m","time":")")) << line;
}

TEST(JsonLineFormatterTest, UnmarshalableFieldIsReported) {
  log::Entry entry;
  entry.fields["x"] = std::nan("");
  std::string line, err;
  EXPECT_FALSE(JsonLineFormatter().Format(entry, &line, &err));
  // The formatter puts its own words before the reason given for the value.
  EXPECT_EQ(err, "failed to marshal fields to JSON, json: unsupported value: NaN");
}

}  // namespace
}  // namespace corvane::logutils
