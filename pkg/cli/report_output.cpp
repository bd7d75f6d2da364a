/*
 * Empties the stream buffer into the descriptor whenever it fills or is flushed.
 */
#include "pkg/cli/report_output.h"

#include <unistd.h>

#include <cerrno>

namespace cli {

int ReportOutput::drain() {
  const char* p = pbase();
  std::size_t left = static_cast<std::size_t>(pptr() - pbase());
  // Only the pointers move, so p stays readable; a failed write drops the rest.
  reset();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error_ == 0) error_ = n < 0 ? errno : EIO;
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace cli
