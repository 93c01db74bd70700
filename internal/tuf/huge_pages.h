// A hint that changes no byte: where the system offers huge pages on
// request, the whole 2 MiB pages inside [start, start + size) ask for them.
// Elsewhere nothing.
#pragma once

#include <cstddef>

namespace corvane::tuf {

void AdviseHugePages(void* start, size_t size);

}  // namespace corvane::tuf
