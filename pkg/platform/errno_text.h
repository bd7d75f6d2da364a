#pragma once
// The system's text for an error number, safe to call from many threads
// (strerror itself is not).

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace platform {
namespace errno_text_detail {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer and returns 0); overloads pick whichever the C library has.
[[maybe_unused]] inline std::string fromStrerror(const char* text, int, const char*) {
  return text;
}
[[maybe_unused]] inline std::string fromStrerror(int rc, int err, const char* buf) {
  return rc == 0 ? std::string(buf) : fmt::format("error {}", err);
}

}  // namespace errno_text_detail

inline std::string ErrnoText(int err) {
  char buf[256] = {};
  return errno_text_detail::fromStrerror(strerror_r(err, buf, sizeof buf), err, buf);
}

}  // namespace platform
