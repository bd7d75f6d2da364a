#pragma once
// File descriptor ownership and the EINTR retry rule shared by every module
// that makes system calls: UniqueFd closes what it owns exactly once, and
// RetryEintr repeats a call interrupted by a signal before it did anything.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

// Owns one file descriptor; move-only, closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Calls `call` until it does not fail with EINTR; returns its last result.
// For calls that report failure as -1 with errno (read, open, waitpid, ...).
template <typename Call>
auto RetryEintr(Call call) -> decltype(call()) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

}  // namespace platform
