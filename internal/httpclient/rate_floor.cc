// The rate floor of the program's transfers, in a file of its own: a test
// build of the program links its own definitions in place of these (see
// tests/testutil/CMakeLists.txt), and nothing else may live here.
#include "internal/httpclient/http_client.h"

namespace corvane::http {

const int64_t kRateFloorBytes = 64 * 1024;
const std::chrono::milliseconds kRateWindow = std::chrono::seconds(60);

}  // namespace corvane::http
