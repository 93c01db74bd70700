// The download folder's rooms on Windows: links below it refused, folders
// held while a file is staged, the final name replaced in one step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>

#include "internal/fsutil/fsutil.h"
#include "internal/service/cvn-notary-service/staged_file.h"
#include "internal/service/cvn-notary-service/target_dir.h"
#include "internal/strutil/wide.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::service {
namespace {

// Through fsutil: the names are UTF-8.
void Put(const std::string& path, std::string_view data) {
  std::error_code err;
  const int fd = fsutil::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, &err);
  // A fatal assertion leaves only this helper, not the test that called it; the test goes on with
  // the failure recorded.
  ASSERT_GE(fd, 0) << fsutil::Reason(err);
  EXPECT_EQ(fsutil::WriteAll(fd, data), 0);
  ::_close(fd);
}

std::string Content(const std::string& path) {
  std::error_code err;
  const int fd = fsutil::Open(path, O_RDONLY, 0, &err);
  // A failed open comes back as text in angle brackets, so the comparison in the test fails and
  // prints the reason.
  if (fd < 0) return "<" + fsutil::Reason(err) + ">";
  std::string out;
  char buf[256];
  // Zero at the end of the file and -1 on an error both stop the loop.
  for (int n; (n = ::_read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::_close(fd);
  return out;
}

// Makes `link` a junction to the folder `target` (absolute), as mklink /J
// does. False where the file system has no junctions (Wine).
bool MakeJunction(const std::string& link, const std::string& target) {
  const std::wstring wlink = strutil::Widen(link), print = strutil::Widen(target);
  // The system follows this name, which must be in the NT form with its prefix; the print name is
  // only for display. That is why the target has to be absolute.
  const std::wstring subst = L"\\??\\" + print;
  // A junction is an ordinary empty folder that is then given a reparse point, so the folder comes
  // first.
  if (!::CreateDirectoryW(wlink.c_str(), nullptr)) return false;
  // Folders can be opened only with backup semantics, and the reparse flag opens the link itself
  // instead of what it points to.
  HANDLE h = ::CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Lengths are in bytes, two for each wide character, without the terminator.
  const USHORT subst_bytes = static_cast<USHORT>(subst.size() * 2);
  const USHORT print_bytes = static_cast<USHORT>(print.size() * 2);
  // Sixteen bytes of fixed fields, then both names, each followed by a two-byte terminator that
  // the zero fill supplies.
  std::string buf(16 + subst_bytes + 2 + print_bytes + 2, '\0');
  char* p = buf.data();
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  // The data length leaves out the first 8 bytes. For a 4-character target the print name takes 8
  // bytes and the prefixed one 16, so the buffer is 44 bytes, the data length 36 and the print
  // name's offset 18.
  const USHORT header[6] = {static_cast<USHORT>(buf.size() - 8), 0, 0, subst_bytes,
                            static_cast<USHORT>(subst_bytes + 2), print_bytes};
  std::memcpy(p, &tag, 4);
  std::memcpy(p + 4, header, sizeof header);
  std::memcpy(p + 16, subst.data(), subst_bytes);
  std::memcpy(p + 16 + subst_bytes + 2, print.data(), print_bytes);
  DWORD out = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                    static_cast<DWORD>(buf.size()), nullptr, 0, &out, nullptr);
  ::CloseHandle(h);
  // Without this a plain folder would stay behind under the link's name.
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
  // Both separators must lead to the same refusal, and the message keeps the spelling it was
  // given.
  for (const char* name : {"sub/f.txt", "sub\\f.txt"}) {
    TargetDir dir;
    EXPECT_EQ(dir.Open(dl, name).Text(),
              std::string("invalid operation or argument <3>: Refusing target outside the "
                          "download folder: ") + name);
  }
  // The download folder itself may be one: the user chose it.
  TargetDir dir;
  EXPECT_FALSE(dir.Open(fsutil::JoinPath(dl, "sub"), "f.txt"));
  EXPECT_FALSE(dir.Ready("f.txt"));
}

TEST(TargetDirWindowsTest, CommitReplacesTheFinalNameAndTheFoldersAreHeldMeanwhile) {
  testutil::TempDir tmp;
  const std::string dl = fsutil::JoinPath(tmp.path(), "dl");
  // Names outside ASCII, in UTF-8, make sure that folder and file names survive the conversion to
  // wide characters.
  const std::string sub = fsutil::JoinPath(dl, "r\xc3\xa9p");
  ASSERT_FALSE(fsutil::MkdirAll(sub, 0700));
  const std::string name = "r\xc3\xa9p/\xe6\x97\xa5\xe6\x9c\xac.txt";
  const std::string final_path = fsutil::JoinPath(dl, name);
  // An older file is in place, so the commit has to replace it rather than merely create a name.
  Put(final_path, "old");

  TargetDir dir;
  ASSERT_FALSE(dir.Open(dl, name));
  EXPECT_EQ(dir.path(), sub);
  StagedFile staged;
  int fd = -1;
  ASSERT_FALSE(staged.Create(dir, final_path, &fd));
  const std::string hidden = fsutil::JoinPath(sub, staged.name());
  EXPECT_EQ(fsutil::WriteAll(fd, "verified"), 0);
  ::_close(fd);
  // The file's descriptor is already closed, so the refusal must come from what the two objects
  // still hold.
  EXPECT_FALSE(::MoveFileW(strutil::Widen(sub).c_str(), strutil::Widen(sub + "2").c_str()))
      << "a folder on the way cannot be swapped while the file is staged";
  // Committed while the folder is still open, and only after the descriptor was closed.
  ASSERT_FALSE(staged.Commit(dir.leaf(), final_path));
  EXPECT_EQ(Content(final_path), "verified");
  fsutil::FileInfo info;
  // The staged name must be truly absent; another error, such as denied access, would not pass.
  EXPECT_TRUE(fsutil::IsNotExist(fsutil::Stat(hidden, &info)));
}

}  // namespace
}  // namespace corvane::service
