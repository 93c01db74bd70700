// The HTTP client on Windows, whose socket layer reports codes of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winsock2.h>

#include <string_view>
#include <system_error>

#include "internal/fsutil/fsutil.h"
#include "internal/httpclient/http_client.h"

namespace corvane::http {
namespace {

// A refused connection reads with the system's own message for the Winsock
// code, as on other systems with the errno text.
TEST(HttpClientWindowsTest, RefusedConnectionGivesTheSystemsReason) {
  Client client;
  Response resp;
  // Nothing listens on port 1 on loopback.
  const corvane::error err = client.Get(
      {"http://127.0.0.1:1/f", {}, std::chrono::seconds(10)}, [](const Response&) { return true; },
      [](std::string_view) { return corvane::error(); }, &resp);
  const std::string refused =
      fsutil::Reason(std::error_code(WSAECONNREFUSED, std::system_category()));
  EXPECT_NE(refused, "system error " + std::to_string(WSAECONNREFUSED)) << "the system has a text";
  EXPECT_THAT(err.Text(), ::testing::StartsWith("Get \"http://127.0.0.1:1/f\": Failed to connect "
                                                "to 127.0.0.1 port 1 after "));
  EXPECT_THAT(err.Text(), ::testing::EndsWith(" ms: " + refused));
}

}  // namespace
}  // namespace corvane::http
