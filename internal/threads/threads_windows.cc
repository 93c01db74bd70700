#include "internal/threads/threads.h"

namespace corvane::threads {

// No signal masks to set: console events are served on a thread of their own.
std::thread StartQuiet(std::function<void()> fn) { return std::thread(std::move(fn)); }

}  // namespace corvane::threads
