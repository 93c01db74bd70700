// Canonical JSON, dates, the shape of delegated role names and robustness of
// the parsers against damaged input.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/tuf/canonical.h"
#include "internal/tuf/crypto.h"
#include "internal/tuf/dates.h"
#include "internal/tuf/metadata.h"
#include "internal/tuf/trusted_set.h"
#include "tests/tuf/testdata.h"

namespace corvane::tuf {
namespace {

using strutil::Base64Encode;

using testing::CaptureTime;
using testing::kFilesGun;
using testing::ReadTestData;

// The tests check the steps that signed metadata passes through: strict JSON and base64 reading,
// the canonical text that signatures cover, dates and delegated names. ParseEnvelope comes first
// and yields the canonical part and the signatures; ParseTargets then reads the role from that
// envelope. ExpectInPlaceAgrees holds the two ways of getting the canonical text against each
// other and serves both the envelope table and the damage test.
TEST(CanonicalJson, Rules) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: no canonical form
  };
  // Names sort by their UTF-8 bytes: U+FF01 (EF BC 81) comes before U+1D11E (F0 9D 84 9E), though
  // UTF-16 order would swap them because D834 is below FF01. Integers must keep every digit, and
  // 18446744073709551615 would be rounded up by one in a double. 1e2 is a whole number but is
  // refused for its notation.
  const Case cases[] = {
      {R"({ "b" : 1, "a" : [3, 2, {}], "_t" : null })", R"({"_t":null,"a":[3,2,{}],"b":1})"},
      {R"({"\u00e9":1,"z":2,"\ud834\udd1e":3,"\uff01":4})",
       "{\"z\":2,\"\xC3\xA9\":1,\"\xEF\xBC\x81\":4,\"\xF0\x9D\x84\x9E\":3}"},
      {R"(["\u003c\u0026\u003e\/","q\"b\\", "\u2028"])",
       "[\"<&>/\",\"q\\\"b\\\\\",\"\xE2\x80\xA8\"]"},
      {"[-42, 0, 9007199254740992, 18446744073709551615, true, false]",
       "[-42,0,9007199254740992,18446744073709551615,true,false]"},
      {"[1.5]", nullptr},
      {"[1e2]", nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    auto err = CanonicalJson(c.in, &out);
    if (c.want == nullptr) {
      EXPECT_TRUE(err) << c.in;
    } else {
      EXPECT_FALSE(err) << c.in;
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

TEST(CanonicalJson, RejectsWhatIsNotJson) {
  nlohmann::json v;
  std::string out;
  for (const std::string& bad :
       {std::string("{\"a\":1"), std::string("{\"a\":1} x"), std::string("[\"\xFF\"]"),
        std::string("[\"a\nb\"]"), std::string(200, '[') + std::string(200, ']'),
        std::string("[01]"), std::string("{\"a\":1,\"b\":{},\"a\":2}")}) {
    EXPECT_TRUE(CanonicalJson(bad, &out)) << bad.substr(0, 20);
    // The row with a repeated name is left out here: refusing duplicates is demanded of
    // CanonicalJson, while this test asks nothing of ParseJson about them.
    if (bad.find("\"a\":2") == std::string::npos) {
      EXPECT_TRUE(ParseJson(bad, &v)) << bad.substr(0, 20);
    }
  }
  // A name given twice is refused at every depth, also as an escape of the same name.
  EXPECT_EQ(CanonicalJson(R"({"x":{"a":1,"b":2,"\u0061":3}})", &out).Text(), "duplicate key a");
}

TEST(Dates, ParseFormatAndSixMonths) {
  struct Case {
    const char* in;
    const char* shown;
    const char* six_months_later;
  };
  // Six months are added to the month number, and a day the new month lacks runs on into the next
  // one. August 31 becomes February 31, and with 28 days in February 2031 that is March 3.
  // December 31, 9999 becomes June 31 and so July 1 of year 10000, which needs five digits.
  const Case cases[] = {
      {"2026-12-28T06:03:18.919381673Z", "Mon Dec 28 06:03:18 UTC 2026",
       "Mon Jun 28 06:03:18 UTC 2027"},
      {"2030-08-31T00:00:00Z", "Sat Aug 31 00:00:00 UTC 2030", "Mon Mar 3 00:00:00 UTC 2031"},
      {"2031-01-02T01:00:00+02:00", "Wed Jan 1 23:00:00 UTC 2031", "Tue Jul 1 23:00:00 UTC 2031"},
      {"9999-12-31T23:59:59Z", "Fri Dec 31 23:59:59 UTC 9999", "Sat Jul 1 23:59:59 UTC 10000"},
  };
  for (const Case& c : cases) {
    Instant t;
    ASSERT_TRUE(ParseTime(c.in, &t)) << c.in;
    EXPECT_EQ(FormatTime(t), c.shown) << c.in;
    EXPECT_EQ(FormatTime(AddSixMonths(t)), c.six_months_later) << c.in;
  }
  // Unlike the month arithmetic, parsing does not roll over: February 30 and hour 24 are errors.
  // So are a missing zone and a decimal point without digits.
  for (const char* bad :
       {"", "2026-12-28", "2026-02-30T00:00:00Z", "2026-12-28T24:00:00Z", "2026-12-28T06:03:18",
        "2026-12-28T06:03:18.Z", "2026-12-28T06:03:18Zx", "0000-01-01T00:00:00Z"}) {
    Instant t;
    EXPECT_FALSE(ParseTime(bad, &t)) << bad;
  }
}

TEST(Base64, StrictAndLikeTheServer) {
  std::string out;
  EXPECT_TRUE(Base64Decode("aGk=", &out));
  EXPECT_EQ(out, "hi");
  EXPECT_TRUE(Base64Decode("aG\nk=", &out));  // line breaks are skipped
  for (const char* bad : {"aGk", "a=Gk", "aG==k===", "aG!k", "====", "aGk=aGk="}) {
    EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
    EXPECT_FALSE(IsBase64(bad)) << bad;
  }
  EXPECT_EQ(Base64Encode("hi"), "aGk=");
}

// Taking the canonical text in place (a slice of the served bytes) and
// writing it out agree on every input: the same error, or the same bytes and
// signatures. Whether the slice was taken is returned.
bool ExpectInPlaceAgrees(const std::string& bytes) {
  Envelope in_place, written;
  auto in_place_err = ParseEnvelope(ShareCopy(bytes), "r", &in_place);
  auto written_err = ParseEnvelope(ShareCopy(bytes), "r", &written, /*in_place=*/false);
  // The texts are compared before the early return, so one way failing while the other succeeds is
  // caught here. Both calls pass the same role name, which keeps their messages comparable.
  EXPECT_EQ(in_place_err.Text(), written_err.Text()) << bytes;
  // False therefore has two meanings for callers: the input was refused, or it was accepted but
  // its canonical text had to be written out.
  if (in_place_err || written_err) return false;
  EXPECT_EQ(in_place.canonical.view(), written.canonical.view()) << bytes;
  EXPECT_EQ(in_place.signatures.size(), written.signatures.size()) << bytes;
  for (size_t i = 0; i < std::min(in_place.signatures.size(), written.signatures.size()); ++i) {
    EXPECT_EQ(in_place.signatures[i].key_id, written.signatures[i].key_id) << bytes;
    EXPECT_EQ(in_place.signatures[i].sig, written.signatures[i].sig) << bytes;
  }
  // A slice points into the served bytes, which also hold the envelope around it, so it is shorter
  // than its buffer. Text that was written out fills its buffer completely.
  return in_place.canonical.size() != in_place.canonical.buffer()->size();
}

TEST(Envelope, CanonicalTextTakenInPlaceOnlyWhenServedSo) {
  struct Case {
    std::string signed_text;
    bool in_place;
  };
  // The number rows sit just outside the 64-bit limits: 18446744073709551616 is one above the
  // largest unsigned value and -9223372036854775809 one below the smallest signed one. The rows
  // with 120 and 130 brackets enclose the depth up to which a slice is taken.
  const Case cases[] = {
      {R"({"_type":"Targets","targets":{"a":{"hashes":{"sha256":"AAAA"},"length":1}},"version":1})",
       true},
      {R"({"a":"q\"b\\c","c":[true,false,null,-1,0,18446744073709551615],"d":{}})", true},
      {"{\"a\":\"\xC3\xA9\xE2\x80\xA8\",\"\xEF\xBC\x81\":1,\"\xF0\x9D\x84\x9E\":2}", true},
      {R"({ "a":1})", false},
      {R"({"a":1 })", false},
      {R"({"a":[1, 2]})", false},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"b":{"x":1,"y":2,"x":3}})", false},
      {R"({"\u0061":1})", false},
      {R"({"a":"\u00e9"})", false},
      {R"({"a":"\/"})", false},
      {R"({"a":"\u003c"})", false},
      {R"({"a":"\u0001"})", false},
      {R"({"a":-0})", false},
      {R"({"a":1.0})", false},
      {R"({"a":1e2})", false},
      {R"({"a":18446744073709551616})", false},
      {R"({"a":-9223372036854775809})", false},
      {R"({"a":01})", false},
      {"{\"a\":\"\xFF\"}", false},
      {"{\"a\":" + std::string(130, '[') + std::string(130, ']') + "}", false},
      {"{\"a\":" + std::string(120, '[') + std::string(120, ']') + "}", true},
      {R"({"a":1)", false},
      {R"({"a")", false},
  };
  const std::string sigs = R"("signatures":[{"keyid":"k","method":"ecdsa","sig":"AAAA"}])";
  for (const Case& c : cases) {
    EXPECT_EQ(ExpectInPlaceAgrees("{\"signed\":" + c.signed_text + "," + sigs + "}"), c.in_place)
        << c.signed_text;
    // Where "signed" stands and what follows the envelope change nothing.
    EXPECT_EQ(ExpectInPlaceAgrees("{" + sigs + ",\"signed\":" + c.signed_text + "}"), c.in_place)
        << c.signed_text;
    // Results are ignored in these two calls. What counts is that both ways agree on trailing text
    // and on a second "signed", whatever they decide.
    ExpectInPlaceAgrees("{\"signed\":" + c.signed_text + "} x");
    ExpectInPlaceAgrees("{\"signed\":" + c.signed_text + ",\"signed\":{}}");
  }
  for (const auto& file : std::filesystem::recursive_directory_iterator(
           std::string(CORVANE_SOURCE_DIR) + "/tests/tuf/testdata")) {
    if (!file.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(file.path(), std::string(CORVANE_SOURCE_DIR) +
                                                                       "/tests/tuf/testdata")
                                .generic_string();
    // The trust server serves what it signs in canonical form but for its
    // escapes of <, >, &, / and U+2028/9 (several files hold them on purpose).
    const std::string text = ReadTestData(rel);
    const bool escaped =
        text.find("\\u") != std::string::npos || text.find("\\/") != std::string::npos;
    const bool has_signed = text.find("\"signed\"") != std::string::npos;
    // A file added to the test data falls under this rule too: if it has a "signed" member and no
    // such escapes, that member must be compact and sorted, or the test fails.
    EXPECT_EQ(ExpectInPlaceAgrees(text), has_signed && !escaped) << rel;
  }
}

// A role delegates only to names below its own; deeper names are of valid
// shape (whether they are loaded is decided later).
TEST(Targets, DelegatedRoleNamesLieBelowTheirRole) {
  using nlohmann::json;
  struct Case {
    const char* role;
    const char* name;
    bool valid;
  };
  // The slash is part of the required prefix, so "targetsx/a" is no child of "targets". Dots are
  // refused only as a whole segment: "targets/.a" is valid, "targets/./a" is not.
  const Case cases[] = {
      {"targets", "targets/a", true},
      {"targets", "targets/a/b", true},
      {"targets", "targets/.a", true},
      {"targets/rel", "targets/rel/a", true},
      {"targets", "root", false},
      {"targets", "targets", false},
      {"targets", "targetsx/a", false},
      {"targets", "targets/", false},
      {"targets", "targets//a", false},
      {"targets", "targets/./a", false},
      {"targets", "targets/../x", false},
      {"targets", "targets/a/..", false},
      {"targets", "targets/a/", false},
      {"targets/rel", "targets/other", false},
      {"targets/rel", "targets/rel", false},
      {"targets/rel", "targets/relx/a", false},
  };
  for (const Case& c : cases) {
    // Only the name varies. The empty key list beside a threshold of 1 is accepted by the parser,
    // as the valid rows show, so an error can come from nothing but the name.
    const json role = {{"keyids", json::array()},
                       {"name", c.name},
                       {"paths", json::array({""})},
                       {"threshold", 1}};
    const json body = {{"_type", "Targets"},
                       {"delegations", {{"keys", json::object()}, {"roles", json::array({role})}}},
                       {"expires", "2030-01-01T00:00:00Z"},
                       {"targets", json::object()},
                       {"version", 1}};
    Envelope env;
    ASSERT_FALSE(
        ParseEnvelope(json{{"signed", body}, {"signatures", json::array()}}.dump(), c.role, &env));
    Targets t;
    const std::string want = c.valid ? ""
                                     : std::string("tuf: invalid ") + c.role +
                                           " metadata: bad delegated role name \"" + c.name + "\"";
    EXPECT_EQ(ParseTargets(env, c.role, &t).Text(), want) << c.role << " -> " << c.name;
  }
}

// Damaged bytes (cut short or with one byte changed) are refused with an
// error, never a crash; the few changes that keep the meaning (insignificant
// bytes) may still verify.
TEST(Robustness, DamagedFilesAreErrorsNotCrashes) {
  const std::string root = ReadTestData("files/root.json");
  const std::string targets = ReadTestData("files/targets.json");
  int refused = 0;
  auto try_root = [&](const std::string& bytes) {
    // Each attempt gets a new TrustedSet, so a root that still verifies cannot influence the
    // attempts after it.
    TrustedSet ts(kFilesGun, ToInstant(CaptureTime()), {});
    refused += static_cast<bool>(ts.AnchorRoot(bytes));
  };
  auto try_targets = [&](const std::string& bytes) {
    ExpectInPlaceAgrees(bytes);
    Envelope env;
    Targets t;
    // ParseEnvelope's result is true on error, so ParseTargets sees only envelopes that were
    // filled. Its own result is dropped because surviving the input is the point.
    if (!ParseEnvelope(bytes, "targets", &env)) (void)ParseTargets(env, "targets", &t);
  };
  for (size_t n = 0; n < root.size(); n += 97) try_root(root.substr(0, n));
  for (size_t n = 0; n < targets.size(); n += 41) try_targets(targets.substr(0, n));
  for (char c : {'\0', '"', '{', '9', '-'}) {
    // The start depends on the byte written, so the five passes over the root hit different
    // offsets: 0, 6, 4, 1 and 3. Together with the step of 61 this samples the file without trying
    // each position.
    for (size_t i = c % 7; i < root.size(); i += 61) {
      std::string damaged = root;
      damaged[i] = c;
      try_root(damaged);
    }
    for (size_t i = c % 5; i < targets.size(); i += 13) {
      std::string damaged = targets;
      damaged[i] = c;
      try_targets(damaged);
    }
  }
  // This guards against a loop that tests nothing. There are about size/97 + 5 * size/61 attempts,
  // so the root file must have at least some 3,250 bytes; larger steps or a smaller file call for
  // a lower bound.
  EXPECT_GT(refused, 300);
}

}  // namespace
}  // namespace corvane::tuf
