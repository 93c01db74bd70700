// The deadline of the metadata requests, in a file of its own: a test build
// of the program links its own definitions in place of these (see
// tests/testutil/CMakeLists.txt), and nothing else may live here.
#include "internal/notaryclient/hub_transport.h"

namespace corvane::notaryclient {

const std::chrono::milliseconds kMetadataDeadlineBase = std::chrono::seconds(30);
const int64_t kMetadataDeadlineRate = 64 * 1024;

}  // namespace corvane::notaryclient
