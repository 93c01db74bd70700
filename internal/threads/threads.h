// Helper threads that leave signals to the threads the program had.
#pragma once

#include <functional>
#include <thread>

namespace corvane::threads {

// Starts fn on a new thread that takes no signals (it blocks them all), so
// that SIGINT and the like keep reaching the main thread only, as in a
// program without helpers. Windows has no signal masks: its console events
// are served on a thread of their own. Throws std::system_error when no
// thread can be started.
std::thread StartQuiet(std::function<void()> fn);

}  // namespace corvane::threads
