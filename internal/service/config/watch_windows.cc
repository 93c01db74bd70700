#include <windows.h>

#include <memory>
#include <string_view>
#include <system_error>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/fsutil_windows.h"
#include "internal/service/config/files.h"
#include "internal/service/config/watch.h"
#include "internal/strutil/wide_windows.h"
#include "internal/threads/threads.h"

namespace corvane::config {
namespace {

constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// One folder's change notifications, read asynchronously so that the first
// request is already in place when the watch is reported as started: the
// system queues changes for the handle from that request on.
class FolderWatch {
 public:
  // False (and the error in GetLastError) when no event can be made.
  bool Init() {
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return ov_.hEvent != nullptr;
  }
  ~FolderWatch() {
    if (pending_) {
      // The system may still write the buffer until the cancelled request ends.
      DWORD n;
      CancelIoEx(folder_, &ov_);
      GetOverlappedResult(folder_, &ov_, &n, TRUE);
    }
    if (folder_ != INVALID_HANDLE_VALUE) CloseHandle(folder_);
    if (ov_.hEvent != nullptr) CloseHandle(ov_.hEvent);
  }

  // Opens the folder, sharing everything so that the watch keeps no one from
  // renaming or removing it.
  bool Open(const std::string& folder) {
    folder_ =
        CreateFileW(strutil::Widen(folder).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    return folder_ != INVALID_HANDLE_VALUE;
  }

  // Asks for the next batch of changes.
  bool Request() {
    ResetEvent(ov_.hEvent);
    pending_ = ReadDirectoryChangesW(folder_, buf_.get(), kBufferBytes, FALSE, kNotifyFilter,
                                     nullptr, &ov_, nullptr) != 0;
    return pending_;
  }

  // Waits for the batch requested last; its size in bytes (0 when the
  // system's queue overflowed), or false and the error in GetLastError.
  bool Wait(DWORD* bytes) {
    const bool ok = GetOverlappedResult(folder_, &ov_, bytes, TRUE) != 0;
    pending_ = false;
    return ok;
  }

  const char* data() const { return buf_.get(); }

 private:
  // The most a request to a network share may ask for.
  static constexpr DWORD kBufferBytes = 64 * 1024;

  HANDLE folder_ = INVALID_HANDLE_VALUE;
  OVERLAPPED ov_{};
  bool pending_ = false;
  // The records are DWORD-aligned; new[] aligns for any fundamental type.
  std::unique_ptr<char[]> buf_ = std::make_unique<char[]>(kBufferBytes);
};

// File names compare as the file system does: without regard to case.
bool SameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The changes seen by one watch, until the watch ends. Reacts as the Linux
// watch does: a write, creation or rename onto the file's name, or a new real
// path behind the name, re-reads the file; the file's removal ends the watch.
void WatchEvents(Reader::State& state, FolderWatch& watch, const std::string& config_file,
                 const std::wstring& base_name, std::string real_file) {
  for (;;) {
    DWORD n = 0;
    if (!watch.Wait(&n)) {
      const std::error_code e = fsutil::LastSystemError();
      if (e.value() == ERROR_NOTIFY_ENUM_DIR) {
        WriteStderrLine("watcher error: queue or buffer overflow");
      } else if (e.value() != ERROR_ACCESS_DENIED) {  // access denied: the folder is gone
        WriteStderrLine("watcher error: " + fsutil::Reason(e));
      }
      return;
    }
    if (n == 0) {
      WriteStderrLine("watcher error: queue or buffer overflow");
      return;
    }
    for (DWORD offset = 0;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(watch.data() + offset);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      const bool is_file = SameName(name, base_name);
      std::string current = RealPath(config_file);
      const bool written = info->Action == FILE_ACTION_MODIFIED ||
                           info->Action == FILE_ACTION_ADDED ||
                           info->Action == FILE_ACTION_RENAMED_NEW_NAME;
      if ((is_file && written) || (!current.empty() && current != real_file)) {
        real_file = current;
        if (error err = ReadInConfig(state)) {
          WriteStderrLine("error reading config file: " + err.Text());
        }
      } else if (is_file && info->Action == FILE_ACTION_REMOVED) {
        return;
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
    if (!watch.Request()) {
      WriteStderrLine("watcher error: " + fsutil::Reason(fsutil::LastSystemError()));
      return;
    }
  }
}

// The loop of one watch, on its own thread. Owns the folder's handle and
// shares the reader's state, so it may outlive the loader. A failure to
// allocate ends the watch like an error of the watch itself, not the process.
void WatchLoop(std::shared_ptr<Reader::State> state, std::shared_ptr<FolderWatch> watch,
               std::string config_file, std::wstring base_name, std::string real_file) {
  try {
    WatchEvents(*state, *watch, config_file, base_name, std::move(real_file));
  } catch (const std::exception& e) {
    WriteStderrLine(std::string("watcher error: ") + e.what());
  }
}

}  // namespace

error StartWatch(std::shared_ptr<Reader::State> state, const std::string& config_file) {
  auto watch = std::make_unique<FolderWatch>();
  if (!watch->Init()) {
    return error::Plain("cannot create the configuration file watch: " +
                        fsutil::Reason(fsutil::LastSystemError()));
  }
  if (config_file.empty()) return {};
  const size_t sep = config_file.find_last_of("\\/");
  const std::string folder = sep == std::string::npos ? "." : config_file.substr(0, sep + 1);
  const std::string base_name =
      sep == std::string::npos ? config_file : config_file.substr(sep + 1);
  // A folder that cannot be watched means that no change is seen; loading
  // goes on either way.
  if (!watch->Open(folder) || !watch->Request()) return {};
  try {
    // Shared, as the thread's function must be copyable.
    threads::StartQuiet([state = std::move(state),
                         watch = std::shared_ptr<FolderWatch>(std::move(watch)), config_file,
                         base_name = strutil::Widen(base_name), real_file = RealPath(config_file)] {
      WatchLoop(state, watch, config_file, base_name, real_file);
    }).detach();
  } catch (const std::system_error& e) {
    return error::Plain(std::string("cannot start the configuration file watch: ") + e.what());
  }
  return {};
}

// What holds a process's end up is inotify's; here the watch threads end
// with the process.
void StopWatches() {}

}  // namespace corvane::config
