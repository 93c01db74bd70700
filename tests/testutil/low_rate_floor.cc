// Linked into corvane_low_rate_floor in place of the program's own rate floor
// (internal/httpclient/rate_floor.cc): the same program, but a transfer fails
// once fewer than 1,024 bytes arrive in 3 s instead of 60 s, so that tests of
// a trickling server end in seconds.
#include "internal/httpclient/http_client.h"

namespace corvane::http {

const int64_t kRateFloorBytes = 1024;
const std::chrono::milliseconds kRateWindow = std::chrono::seconds(3);

}  // namespace corvane::http
