/*
 * Does nothing, so callers need no platform check of their own.
 */
#include "internal/tuf/huge_pages.h"

namespace corvane::tuf {

void AdviseHugePages(void*, size_t) {}

}  // namespace corvane::tuf
