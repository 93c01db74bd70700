// The download folder's rooms on Windows: links below it refused, folders
// held while a file is staged, the final name replaced in one step, and no
// name that lands on a file of another spelling.
#include "internal/service/cvn-notary-service/target_dir_windows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "internal/fsutil/fsutil.h"
#include "internal/service/cvn-notary-service/cvn_service.h"
#include "internal/service/cvn-notary-service/staged_file.h"
#include "internal/service/cvn-notary-service/target_dir.h"
#include "internal/strutil/wide_windows.h"
#include "tests/testutil/digest.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::service {
namespace {

// Through fsutil: the names are UTF-8.
void Put(const std::string& path, std::string_view data) {
  // Fatal if the file can't be opened, but ASSERT_TRUE in a helper returns only from Put, so the
  // calling test goes on and fails at its later checks of the content.
  std::error_code err;
  const fsutil::File file = fsutil::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, &err);
  ASSERT_TRUE(file.is_open()) << fsutil::Reason(err);
  EXPECT_FALSE(file.WriteAll(data));
}

// Failures come back as text in angle brackets rather than as an empty string, so an EXPECT_EQ on
// the content shows why the file could not be read.
std::string Content(const std::string& path) {
  std::error_code err;
  const fsutil::File file = fsutil::Open(path, O_RDONLY, 0, &err);
  if (!file.is_open()) return "<" + fsutil::Reason(err) + ">";
  std::string out;
  if (file.ReadAll(&out, 1 << 20)) return "<unread>";
  return out;
}

// Makes `link` a junction to the folder `target` (absolute), as mklink /J
// does. False where the file system has no junctions (Wine).
bool MakeJunction(const std::string& link, const std::string& target) {
  const std::wstring wlink = strutil::Widen(link), print = strutil::Widen(target);
  const std::wstring subst = L"\\??\\" + print;
  // A junction is an empty directory that carries a reparse point, so the directory comes first; a
  // `link` that already exists makes this fail and returns false.
  if (!::CreateDirectoryW(wlink.c_str(), nullptr)) return false;
  // FILE_FLAG_BACKUP_SEMANTICS is required to open a directory at all;
  // FILE_FLAG_OPEN_REPARSE_POINT opens the directory itself instead of what it may point to.
  HANDLE h = ::CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The lengths in the buffer are in bytes without the terminator, and a wchar_t is two bytes on
  // Windows.
  const USHORT subst_bytes = static_cast<USHORT>(subst.size() * 2);
  const USHORT print_bytes = static_cast<USHORT>(print.size() * 2);
  // 16 bytes of fixed fields (a 4-byte tag and six 2-byte numbers), then both names, each followed
  // by a 2-byte terminator that the zero fill supplies.
  std::string buf(16 + subst_bytes + 2 + print_bytes + 2, '\0');
  char* p = buf.data();
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  // In order: data length (without the first 8 bytes), reserved, substitute offset and length,
  // print offset and length; the offsets count from the start of the names. For the target C:\out
  // the names take 20 and 12 bytes, so the buffer has 52 bytes, the data length is 44 and the
  // print name starts at 22.
  const USHORT header[6] = {static_cast<USHORT>(buf.size() - 8),  0,          0, subst_bytes,
                            static_cast<USHORT>(subst_bytes + 2), print_bytes};
  std::memcpy(p, &tag, 4);
  std::memcpy(p + 4, header, sizeof header);
  std::memcpy(p + 16, subst.data(), subst_bytes);
  std::memcpy(p + 16 + subst_bytes + 2, print.data(), print_bytes);
  DWORD out = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                    static_cast<DWORD>(buf.size()), nullptr, 0, &out, nullptr);
  ::CloseHandle(h);
  // Comes after CloseHandle because the handle was opened with share mode 0, which would block the
  // removal. Without it, a plain empty folder would stay behind under the link's name.
  if (!ok) ::RemoveDirectoryW(wlink.c_str());
  return ok;
}

TEST(TargetDirWindowsTest, JunctionBelowTheDownloadFolderIsRefused) {
  testutil::TempDir tmp;
  const std::string dl = fsutil::JoinPath(tmp.path(), "dl");
  const std::string outside = fsutil::JoinPath(tmp.path(), "outside");
  ASSERT_FALSE(fsutil::MkdirAll(dl, 0700));
  ASSERT_FALSE(fsutil::MkdirAll(outside, 0700));
  if (!MakeJunction(fsutil::JoinPath(dl, "sub"), outside)) GTEST_SKIP() << "no junctions here";
  // Windows takes both separators, so the link must be noticed whichever one the name uses.
  for (const char* name : {"sub/f.txt", "sub\\f.txt"}) {
    TargetDir dir;
    EXPECT_EQ(dir.Open(dl, name).Text(),
              std::string("invalid operation or argument <3>: Refusing target outside the "
                          "download folder: ") +
                  name);
  }
  // The download folder itself may be one: the user chose it.
  TargetDir dir;
  EXPECT_FALSE(dir.Open(fsutil::JoinPath(dl, "sub"), "f.txt"));
  EXPECT_FALSE(dir.Ready("f.txt"));
}

TEST(TargetDirWindowsTest, CommitReplacesTheFinalNameAndTheFoldersAreHeldMeanwhile) {
  testutil::TempDir tmp;
  const std::string dl = fsutil::JoinPath(tmp.path(), "dl");
  // Non-ASCII names in the folder and the file make the UTF-8 to UTF-16 conversion part of what is
  // tested.
  const std::string sub = fsutil::JoinPath(dl, "r\xc3\xa9p");
  ASSERT_FALSE(fsutil::MkdirAll(sub, 0700));
  const std::string name = "r\xc3\xa9p/\xe6\x97\xa5\xe6\x9c\xac.txt";
  const std::string final_path = fsutil::JoinPath(dl, name);
  Put(final_path, "old");

  TargetDir dir;
  ASSERT_FALSE(dir.Open(dl, name));
  ASSERT_NE(dir.held(), nullptr);
  const std::string& held = dir.held()->path;
  EXPECT_TRUE(held.starts_with("\\\\?\\")) << held;
  EXPECT_TRUE(held.ends_with("\\dl\\r\xc3\xa9p")) << held;
  StagedFile staged;
  fsutil::File file;
  ASSERT_FALSE(staged.Create(dir, final_path, &file));
  const std::string hidden = fsutil::JoinPath(sub, staged.name());
  EXPECT_FALSE(file.WriteAll("verified"));
  // Lets go of the test's own handle first, so that the failed rename below is due to what `dir`
  // and `staged` hold.
  file = fsutil::File();
  EXPECT_FALSE(::MoveFileW(strutil::Widen(sub).c_str(), strutil::Widen(sub + "2").c_str()))
      << "a folder on the way cannot be swapped while the file is staged";
  ASSERT_FALSE(staged.Commit(dir.leaf(), final_path));
  EXPECT_EQ(Content(final_path), "verified");
  fsutil::FileInfo info;
  EXPECT_TRUE(fsutil::IsNotExist(fsutil::Stat(hidden, &info)));
}

// What a delegate for every path signs: other bytes, under any name asked.
const std::string kDelegated = "the delegate's bytes";

// Signs whatever name it is asked for, so a refusal in these tests can't come from a missing
// signature. Each lookup is noted in the log shared with ServesDelegated.
class SignsEveryName : public verification::Verifier {
 public:
  explicit SignsEveryName(std::vector<std::string>* asked) : asked_(asked) {}
  corvane::error LookUpTarget(const verification::TargetQuery& query,
                              tuf::SignedTarget* out) override {
    asked_->push_back("lookup " + query.target_name);
    *out = tuf::SignedTarget{query.target_name,
                             static_cast<int64_t>(kDelegated.size()),
                             {{"sha256", testutil::Sha256(kDelegated)}},
                             {},
                             "targets/any"};
    return {};
  }

 private:
  std::vector<std::string>* asked_;
};

class ServesDelegated : public downloader::Downloader {
 public:
  explicit ServesDelegated(std::vector<std::string>* asked) : asked_(asked) {}
  corvane::error DownloadInto(const std::string& url, const downloader::BodySink& sink) override {
    asked_->push_back("download " + url);
    // Runs after the lookup but before the sink opens its file, which lets a test change the
    // folder in the middle of a download.
    if (before_open) before_open();
    fsutil::File file;
    if (corvane::error err = sink.open(&file)) return err;
    EXPECT_FALSE(file.WriteAll(kDelegated));
    if (sink.observe) sink.observe(kDelegated);
    return {};
  }
  std::function<void()> before_open;

 private:
  std::vector<std::string>* asked_;
};

// The last element of the 8.3 short name of `path`, empty when it has none
// of its own (short names off, or a long name that is one already).
std::string ShortName(const std::string& path) {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetShortPathNameW(strutil::Widen(path).c_str(), buf, MAX_PATH);
  // Zero means failure, for instance a path that does not exist; a value of MAX_PATH or more is
  // the size needed, and the buffer then holds no usable name.
  if (n == 0 || n >= MAX_PATH) return "";
  std::wstring whole(buf, n);
  const std::string name = strutil::Narrow(whole.substr(whole.find_last_of(L'\\') + 1));
  const std::string base = path.substr(path.find_last_of('\\') + 1);
  // Compared without regard to case: for app.bin a result of APP.BIN is no second name, whereas
  // RELEAS~1 for releases-of-old is. The last separator in `path` must be a backslash for `base`
  // to be the last element.
  return ::_stricmp(name.c_str(), base.c_str()) == 0 ? "" : name;
}

class SpellingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dl_ = fsutil::JoinPath(tmp_.path(), "dl");
    ASSERT_FALSE(fsutil::MkdirAll(fsutil::JoinPath(dl_, "rel"), 0700));
    Put(fsutil::JoinPath(dl_, "app.bin"), "genuine top-level release");
    Put(fsutil::JoinPath(dl_, "rel/app.bin"), "genuine rel release");
    auto downloader = std::make_unique<ServesDelegated>(&asked_);
    // The raw pointer is taken before the move; the service then owns the downloader, and the
    // tests reach its hook through this pointer.
    downloader_ = downloader.get();
    service_ = NewCorvane("https://notary:4443", ".trust",
                          std::make_unique<SignsEveryName>(&asked_), std::move(downloader));
  }

  testutil::TempDir tmp_;
  std::string dl_;
  // Declared before service_, so it is destroyed after the verifier and downloader that point to
  // it.
  std::vector<std::string> asked_;
  ServesDelegated* downloader_ = nullptr;
  std::unique_ptr<CvnService> service_;
};

// Every spelling that Windows resolves to a file signed under another name
// is refused before anything is asked, and both genuine files stay.
TEST_F(SpellingTest, EverySpellingOfAnotherFileIsRefused) {
  // Groups of spellings: redundant separators and dots, other letter case, trailing dots and
  // spaces that Win32 drops, backslashes, the default data stream (::$DATA), and reserved device
  // names, which count even with a folder before them or an extension after.
  std::vector<std::string> aliases = {
      "./app.bin",    "/app.bin",        "rel//app.bin", "app.bin/",     "App.bin",
      "APP.BIN",      "rel/App.bin",     "REL/app.bin",  "Rel/APP.BIN",  "rel/app.bin.",
      "rel/app.bin ", "rel/app.bin. . ", ".\\app.bin",   "rel\\app.bin", "rel/app.bin::$DATA",
      "rel./app.bin", "rel /app.bin",    "CON",          "rel/NUL.bin",  "lpt1.txt",
  };
  if (const std::string s = ShortName(fsutil::JoinPath(dl_, "rel\\app.bin")); !s.empty()) {
    aliases.push_back("rel/" + s);
  }
  // Longer than eight characters, so it gets a separate short name where the volume makes them;
  // app.bin already fits 8.3 and usually adds no alias above.
  ASSERT_FALSE(fsutil::MkdirAll(fsutil::JoinPath(dl_, "releases-of-old"), 0700));
  Put(fsutil::JoinPath(dl_, "releases-of-old\\app.bin"), "genuine old release");
  if (const std::string s = ShortName(fsutil::JoinPath(dl_, "releases-of-old")); !s.empty()) {
    aliases.push_back(s + "/app.bin");
  } else {
    // Fails visibly where short names are off, instead of passing without that case; the other
    // aliases are still tried.
    ADD_FAILURE() << "no short names to try";
  }
  for (const std::string& alias : aliases) {
    SCOPED_TRACE(alias);
    EXPECT_EQ(service_->DownloadResource("127.0.0.1:8080", alias, dl_).Text(),
              "invalid operation or argument <3>: Refusing target name that is not a plain "
              "relative path: " +
                  alias);
  }
  // Neither a lookup nor a download was logged, so the refusals rest on the name alone.
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(Content(fsutil::JoinPath(dl_, "app.bin")), "genuine top-level release");
  EXPECT_EQ(Content(fsutil::JoinPath(dl_, "rel\\app.bin")), "genuine rel release");
  EXPECT_EQ(Content(fsutil::JoinPath(dl_, "releases-of-old\\app.bin")), "genuine old release");
}

// The name is asked again just before the staged file is moved: an entry of
// another spelling that appeared meanwhile is not replaced. The name as
// signed, spelt as on disk, is placed.
TEST_F(SpellingTest, FinalNameOfAnotherSpellingIsCheckedBeforeTheMove) {
  // When the download starts, no entry matches rel/new.bin; New.bin appears only after the lookup.
  // On a case-insensitive volume, moving the staged file to new.bin would replace it.
  downloader_->before_open = [&] { Put(fsutil::JoinPath(dl_, "rel\\New.bin"), "appeared"); };
  EXPECT_EQ(service_->DownloadResource("127.0.0.1:8080", "rel/new.bin", dl_).Text(),
            "invalid operation or argument <3>: Refusing target name that is not a plain "
            "relative path: rel/new.bin");
  EXPECT_EQ(Content(fsutil::JoinPath(dl_, "rel\\New.bin")), "appeared");

  downloader_->before_open = nullptr;
  ASSERT_FALSE(service_->DownloadResource("127.0.0.1:8080", "rel/app.bin", dl_));
  EXPECT_EQ(Content(fsutil::JoinPath(dl_, "rel\\app.bin")), kDelegated);
  std::vector<std::string> left;
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(strutil::Widen(fsutil::JoinPath(dl_, "rel\\*")).c_str(), &found);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do {
    left.push_back(strutil::Narrow(found.cFileName));
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  // The order of enumeration depends on the file system. Sorted by code, '.' comes before 'N' and
  // 'N' before 'a', as in the list below.
  std::sort(left.begin(), left.end());
  // The exact list also shows that neither the refused download nor the successful one left a
  // staged file, and that New.bin kept its spelling.
  EXPECT_EQ(left, (std::vector<std::string>{".", "..", "New.bin", "app.bin"}));
}

}  // namespace
}  // namespace corvane::service
