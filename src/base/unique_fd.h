// An owned file descriptor: closed when its owner goes out of scope, moved
// but never copied. It holds -1 when it owns nothing. `close` is there for
// the writers that must know whether the close succeeded (a file about to be
// renamed into place); the destructor ignores the close's error.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.valid()) return fail(Error::fromErrno(errno, "open " + path));
//   ::read(fd.get(), ...);
//
// Not thread-safe: one owner uses it at a time, like the descriptor itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace ombrel {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd`, which may be -1 (a failed open), to close it later.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, or -1.
  int get() const { return fd_; }
  // True while a descriptor is owned.
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it. Returns it (or -1).
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor, if any, and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the owned descriptor. Returns true when there was none or the
  // close succeeded (errno tells why it did not).
  bool close() { return fd_ < 0 || ::close(release()) == 0; }

 private:
  int fd_ = -1;
};

}  // namespace ombrel
