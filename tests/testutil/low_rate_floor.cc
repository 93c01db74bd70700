// Linked into corvane_low_rate_floor in place of the program's own rate floor
// (internal/httpclient/rate_floor.cc) and metadata deadline
// (internal/notaryclient/metadata_deadline.cc): the same program, but a
// transfer fails once fewer than 65,536 bytes arrive in 3 s instead of 60 s,
// and a metadata request once it is not done within 4 s plus 1 s per MiB
// expected instead of 30 s plus 1 s per 64 KiB, so that tests of a trickling
// server end in seconds.
#include "internal/httpclient/http_client.h"
#include "internal/notaryclient/hub_transport.h"

namespace corvane::http {

const int64_t kRateFloorBytes = 64 * 1024;
const std::chrono::milliseconds kRateWindow = std::chrono::seconds(3);

}  // namespace corvane::http

namespace corvane::notaryclient {

const std::chrono::milliseconds kMetadataDeadlineBase = std::chrono::seconds(4);
const int64_t kMetadataDeadlineRate = 1024 * 1024;

}  // namespace corvane::notaryclient
