// A pseudo-terminal and a pipe to write a progress line to (POSIX systems):
// on the terminal it is drawn where a user would see it, down the pipe it
// must not be.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "internal/fsutil/fsutil.h"

namespace corvane::testutil {

class Pty {
 public:
  Pty() {
    master_ = fsutil::File(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!master_.is_open() || ::grantpt(master_.fd()) != 0 || ::unlockpt(master_.fd()) != 0) return;
    slave_ = fsutil::File(::open(::ptsname(master_.fd()), O_RDWR | O_NOCTTY));
  }
  // -1 when no terminal could be had.
  int slave() const { return slave_.fd(); }
  void CloseSlave() { (void)slave_.Close(); }
  // Everything written to the slave so far.
  std::string Drain() {
    std::string out;
    char buf[4096];
    pollfd p{master_.fd(), POLLIN, 0};
    std::error_code err;
    while (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      const int64_t n = master_.ReadSome(buf, sizeof buf, &err);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  fsutil::File master_, slave_;
};

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    read = fsutil::File(fds[0]);
    write = fsutil::File(fds[1]);
  }
  // Whether the write end, once closed, left nothing to read.
  bool CloseAndFindEmpty() {
    (void)write.Close();
    char c;
    std::error_code err;
    return read.ReadSome(&c, 1, &err) == 0;
  }
  fsutil::File read, write;
};

}  // namespace corvane::testutil
