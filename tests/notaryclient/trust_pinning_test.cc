// Which pin a store location takes from the trust_pinning section.
#include "internal/notaryclient/trust_pinning.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::notaryclient {
namespace {

using Mode = tuf::TrustPinning::Mode;

TEST(TrustPinningConfigTest, EachLocationTakesTheMostSpecificEntry) {
  const TrustPinningConfig config = TrustPinningConfig::Parse(nlohmann::json::parse(R"({
        "certs": {"host/app": ["exact"], "host/*": ["short"], "host/a*": ["long"]},
        "ca": {"host/": "short.pem", "other/b": "/abs/long.pem", "other/*": "star.pem"},
        "disable_tofu": true
      })"),
                                                              "conf");
  struct Case {
    const char* location;
    Mode mode;
    const char* pinned;  // the key ID or the bundle
  };
  // The relative "star.pem" is joined to the "conf" directory given to Parse, while the absolute
  // path stays as it is. "Host/app" differs in case, matches nothing and falls back to
  // disable_tofu.
  const Case cases[] = {
      {"host/app", Mode::kCerts, "exact"},       {"host/apps", Mode::kCerts, "long"},
      {"host/b", Mode::kCerts, "short"},         {"host/", Mode::kCerts, "short"},
      {"other/bin", Mode::kCa, "/abs/long.pem"}, {"other/c", Mode::kCa, "conf/star.pem"},
      {"Host/app", Mode::kNoFirstUse, ""},       {"elsewhere", Mode::kNoFirstUse, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const tuf::TrustPinning pin = config.For(c.location);
    EXPECT_EQ(pin.mode, c.mode);
    EXPECT_EQ(pin.store_location, c.location);
    if (c.mode == Mode::kCerts) {
      EXPECT_EQ(pin.cert_ids, std::vector<std::string>{c.pinned});
    }
    if (c.mode == Mode::kCa) {
      EXPECT_EQ(pin.ca_file, c.pinned);
    }
  }
  // Without pins and without disable_tofu, first use is allowed, whether the section is absent or
  // an empty object.
  EXPECT_EQ(TrustPinningConfig().For("host/app").mode, Mode::kFirstUse);
  EXPECT_EQ(TrustPinningConfig::Parse(nlohmann::json::object(), "").For("x").mode, Mode::kFirstUse);
}

// A section of the wrong shape pins every location to nothing, so that a
// typo never turns pinning off.
TEST(TrustPinningConfigTest, WrongShapesFailClosed) {
  // Unknown keys count as wrong shapes too, as the last two sections show: "cert" and the
  // capitalized "Certs".
  for (const char* section :
       {R"("certs")", R"([])", R"({"certs": []})", R"({"certs": {"h": "id"}})",
        R"({"certs": {"h": [1]}})", R"({"ca": {"h": ["a.pem"]}})", R"({"ca": "a.pem"})",
        R"({"disable_tofu": "yes"})", R"({"cert": {"h": ["id"]}})", R"({"Certs": {}})"}) {
    SCOPED_TRACE(section);
    EXPECT_EQ(TrustPinningConfig::Parse(nlohmann::json::parse(section), "").For("h").mode,
              Mode::kInvalid);
  }
}

}  // namespace
}  // namespace corvane::notaryclient
