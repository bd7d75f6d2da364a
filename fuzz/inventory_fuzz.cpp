// The inventory loader over arbitrary file contents (held in a memfd). What
// must hold: a loaded node's fields hold no "|" where the split forbids it,
// no "@" in the host and no control byte but tab; there are never more nodes
// than lines; an error names a line that exists or is a reading error.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_check.h"
#include "pkg/inspector/config/config.h"

namespace {

bool noControl(std::string_view field) {
  return std::none_of(field.begin(), field.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
}

bool noBar(std::string_view field) { return field.find('|') == std::string_view::npos; }

// The number N of an error "line N: ...", or 0.
std::size_t errorLine(std::string_view message) {
  if (!message.starts_with("line ")) return 0;
  std::size_t n = 0;
  for (char c : message.substr(5)) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("inventory", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    FUZZ_CHECK(n > 0);
    written += static_cast<std::size_t>(n);
  }
  const auto result = inspector::LoadNodes(fmt::format("/proc/self/fd/{}", fd));
  ::close(fd);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                            (text.empty() || text.back() == '\n' ? 0 : 1);
  if (!result.OK()) {
    const std::string& m = result.error().message;
    const std::size_t line = errorLine(m);
    FUZZ_CHECK(m.starts_with("reading config: ") || (line >= 1 && line <= lines));
    return 0;
  }
  FUZZ_CHECK(result.value().size() <= lines);
  for (const inspector::Node& n : result.value()) {
    FUZZ_CHECK(noBar(n.Environment) && noBar(n.User) && noBar(n.Host) && noBar(n.Password) &&
               noBar(n.Role));
    FUZZ_CHECK(n.Host.find('@') == std::string::npos);
    FUZZ_CHECK(noControl(n.Environment) && noControl(n.User) && noControl(n.Host) &&
               noControl(n.Password) && noControl(n.Role) && noControl(n.SSHKey));
  }
  return 0;
}
