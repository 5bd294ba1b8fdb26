#pragma once
// A descriptor that is closed when its owner goes, whatever way the scope
// ends: the code that opens netlink sockets and memory files has many early
// returns, and each one would otherwise leak a descriptor.

#include <unistd.h>

namespace tavrel {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tavrel
