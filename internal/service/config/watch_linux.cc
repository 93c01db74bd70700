#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "internal/fsutil/fsutil.h"
#include "internal/service/config/files.h"
#include "internal/service/config/watch.h"
#include "internal/threads/threads.h"

namespace corvane::config {
namespace {

constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

// The events of one watch on the notifier descriptor `fd`, until the watch
// ends.
void WatchEvents(Reader::State& state, int fd, const std::string& config_file,
                 const std::string& base_name, std::string real_file) {
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      WriteStderrLine("watcher error: " + fsutil::SystemText(errno));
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

// The events loop of one watch. Owns the notifier descriptor and shares the
// reader's state, so it may outlive the loader; it touches nothing that the
// process tears down at exit. A failure to allocate ends the watch like an
// error of the watch itself, not the process.
void WatchLoop(std::shared_ptr<Reader::State> state, int fd, std::string config_file,
               std::string base_name, std::string real_file) {
  try {
    WatchEvents(*state, fd, config_file, base_name, std::move(real_file));
  } catch (const std::exception& e) {
    WriteStderrLine(std::string("watcher error: ") + e.what());
  }
  ::close(fd);
}

}  // namespace

error StartWatch(std::shared_ptr<Reader::State> state, const std::string& file_used) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    return error::Plain("cannot create the configuration file watch: " + fsutil::SystemText(errno));
  }
  const std::string config_file = CleanPath(file_used);
  if (file_used.empty()) {
    ::close(fd);
    return {};
  }
  const size_t slash = config_file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : config_file.substr(0, slash + 1);
  const std::string base_name =
      slash == std::string::npos ? config_file : config_file.substr(slash + 1);
  // A folder that cannot be watched means that no change is seen; loading
  // goes on either way.
  if (::inotify_add_watch(fd, dir.c_str(), kWatchMask) < 0) {
    ::close(fd);
    return {};
  }
  try {
    threads::StartQuiet([state = std::move(state), fd, config_file, base_name,
                         real_file = RealPath(config_file)] {
      WatchLoop(state, fd, config_file, base_name, real_file);
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return error::Plain(std::string("cannot start the configuration file watch: ") + e.what());
  }
  return {};
}

}  // namespace corvane::config
