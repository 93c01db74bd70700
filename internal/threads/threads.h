// Helper threads that leave signals to the threads the program had.
//
// The threads of a run and what each may touch:
// - the main thread: everything else. It alone parses metadata (tuf's one
//   parser is not thread-safe), keeps the trusted set, and cleans up after
//   a signal;
// - the HTTP client's transfer thread: libcurl and the handlers each request
//   was started with;
// - Tasks: the checksums of a large metadata file (its bytes only), the
//   cache writer (its queue and the bytes handed to it) and the download's
//   digests (their ring of copies);
// - a WorkQueue's helpers: the checks of cached delegated roles ahead of the
//   walk (their bytes, parsed envelope and their parent's keys, none of which
//   change until the main thread used or settled the check);
// - the flushers of a cache batch (their descriptors only, not the heap);
// - the configuration watch (its notifier and the shared configuration
//   state) and the log's old-file cleaner (the log's folder).
// Every helper blocks the terminating signals, so a signal always finds the
// main thread.
//
// Platform files: threads_posix.cc (signal masks), threads_windows.cc (none).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace corvane::threads {

// Starts fn on a new thread that takes no signals (it blocks them all), so
// that SIGINT and the like keep reaching the main thread only, as in a
// program without helpers. Windows has no signal masks: its console events
// are served on a thread of their own. Throws std::system_error when no
// thread can be started.
std::thread StartQuiet(std::function<void()> fn);

using Starter = std::function<std::thread(std::function<void()>)>;

// One function's run beside the caller: on a thread of its own started by
// StartQuiet, or, when no thread can be started, on the caller's thread when
// Wait is called. Either way Wait gives its result, or throws what it threw,
// so the caller has one way for both and no fallback of its own. The thread
// is joined on every path: by Wait, else by the destructor (the owner must
// first let fn end). A Task not started on a thread and never waited for
// never runs fn.
//
// start stands in for StartQuiet in tests (one that throws std::system_error
// is a system out of threads).
template <typename T>
class Task {
  static_assert(!std::is_void_v<T>, "a Task gives a result");

 public:
  explicit Task(std::function<T()> fn, const Starter& start = StartQuiet) : fn_(std::move(fn)) {
    try {
      thread_ = start([this] { Run(); });
    } catch (const std::system_error&) {
      // Wait runs fn instead.
    }
  }
  ~Task() {
    if (thread_.joinable()) thread_.join();
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Whether fn runs on a thread of its own.
  bool on_thread() const { return thread_.joinable(); }

  // fn's result, once it ended. Called once.
  T Wait() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      Run();
    }
    if (thrown_) std::rethrow_exception(thrown_);
    return std::move(*result_);
  }

 private:
  void Run() {
    try {
      result_.emplace(fn_());
    } catch (...) {
      thrown_ = std::current_exception();
    }
  }

  std::function<T()> fn_;
  std::optional<T> result_;
  std::exception_ptr thrown_;
  std::thread thread_;  // last: its run reads the members above
};

}  // namespace corvane::threads
