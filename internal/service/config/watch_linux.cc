#include <sys/inotify.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/fsutil/fsutil.h"
#include "internal/service/config/files.h"
#include "internal/service/config/watch.h"
#include "internal/threads/threads.h"

namespace corvane::config {
namespace {

constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

// The events of one watch on the notifier `notifier`, until the watch ends.
void WatchEvents(Reader::State& state, const fsutil::File& notifier, const std::string& config_file,
                 const std::string& base_name, std::string real_file) {
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    std::error_code err;
    const int64_t n = notifier.ReadSome(buf, sizeof buf, &err);
    if (n < 0) {
      WriteStderrLine("watcher error: " + fsutil::SystemText(err.value()));
      break;
    }
    if (n == 0) continue;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        WriteStderrLine("watcher error: queue or buffer overflow");
        return;
      }
      if (ev->mask & IN_IGNORED) {
        // The folder is gone or unwatchable: no event can follow.
        return;
      }
      const bool is_file = ev->len > 0 && base_name == ev->name;
      std::string current = RealPath(config_file);
      const bool written = (ev->mask & (IN_MODIFY | IN_CREATE | IN_MOVED_TO)) != 0;
      if ((is_file && written) || (!current.empty() && current != real_file)) {
        real_file = current;
        if (error err = ReadInConfig(state)) {
          WriteStderrLine("error reading config file: " + err.Text());
        }
      } else if (is_file && (ev->mask & IN_DELETE)) {
        return;
      }
    }
  }
}

// One started watch. A watch that ends by itself closes its notifier; one
// that StopWatches ends leaves it open, without a watch, to the process's
// end: a close just after the removal waits milliseconds for the kernel to
// retire the watch, while the end of the process takes it at no cost seen.
// The watch is removed under the lock, so that it never names a descriptor
// already closed (or reused).
struct Running {
  std::mutex mu;
  std::condition_variable ended_cv;
  fsutil::File notifier;
  int wd = -1;
  bool stopping = false;
  bool ended = false;
  std::thread thread;
};

// Every watch started and not yet stopped. Never destroyed: a watch thread
// may still run while the process tears its statics down.
std::mutex& RunningMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::shared_ptr<Running>>& RunningWatches() {
  static auto* watches = new std::vector<std::shared_ptr<Running>>;
  return *watches;
}

// The events loop of one watch. Shares the reader's state, so it may outlive
// the loader; it touches nothing that the process tears down at exit. A
// failure to allocate ends the watch like an error of the watch itself, not
// the process.
void WatchLoop(const std::shared_ptr<Running>& run, std::shared_ptr<Reader::State> state,
               std::string config_file, std::string base_name, std::string real_file) {
  try {
    WatchEvents(*state, run->notifier, config_file, base_name, std::move(real_file));
  } catch (const std::exception& e) {
    WriteStderrLine(std::string("watcher error: ") + e.what());
  }
  std::lock_guard lock(run->mu);
  if (run->stopping) {
    (void)run->notifier.Release();  // left to the process's end
  } else {
    (void)run->notifier.Close();
  }
  run->ended = true;
  run->ended_cv.notify_all();
}

}  // namespace

error StartWatch(std::shared_ptr<Reader::State> state, const std::string& file_used) {
  fsutil::File notifier(::inotify_init1(IN_CLOEXEC));
  if (!notifier.is_open()) {
    return error::Plain("cannot create the configuration file watch: " + fsutil::SystemText(errno));
  }
  const std::string config_file = fsutil::CleanPath(file_used);
  if (file_used.empty()) return {};
  const size_t slash = config_file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : config_file.substr(0, slash + 1);
  const std::string base_name =
      slash == std::string::npos ? config_file : config_file.substr(slash + 1);
  // A folder that cannot be watched means that no change is seen; loading
  // goes on either way.
  const int wd = ::inotify_add_watch(notifier.fd(), dir.c_str(), kWatchMask);
  if (wd < 0) return {};
  auto run = std::make_shared<Running>();
  run->notifier = std::move(notifier);
  run->wd = wd;
  try {
    std::lock_guard registry(RunningMu());
    // Room first: a started thread must be listed, or nothing joins it.
    RunningWatches().reserve(RunningWatches().size() + 1);
    run->thread = threads::StartQuiet(
        [run, state = std::move(state), config_file, base_name, real_file = RealPath(config_file)] {
          WatchLoop(run, state, config_file, base_name, real_file);
        });
    RunningWatches().push_back(run);
  } catch (const std::system_error& e) {
    return error::Plain(std::string("cannot start the configuration file watch: ") + e.what());
  }
  return {};
}

void StopWatches() {
  std::vector<std::shared_ptr<Running>> watches;
  {
    std::lock_guard registry(RunningMu());
    watches.swap(RunningWatches());
  }
  // Removing the watch queues IN_IGNORED, which ends the thread's loop.
  for (const auto& run : watches) {
    std::lock_guard lock(run->mu);
    run->stopping = true;
    if (!run->ended) ::inotify_rm_watch(run->notifier.fd(), run->wd);
  }
  for (const auto& run : watches) {
    std::unique_lock lock(run->mu);
    // A thread stuck in a re-read is left to the process's end rather than
    // holding it up for longer than the notifier ever would.
    const bool ended =
        run->ended_cv.wait_for(lock, std::chrono::seconds(1), [&] { return run->ended; });
    lock.unlock();
    if (ended) {
      run->thread.join();
    } else {
      run->thread.detach();
    }
  }
}

}  // namespace corvane::config
