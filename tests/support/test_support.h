#pragma once
// Small helpers shared by the tests that run processes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

// The whole content of `path`; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when `pid` no longer exists or is a zombie awaiting its new parent.
inline bool ProcessEnded(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return stat.empty() || paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

// Waits up to five seconds for a SIGKILL to take effect on `pid`.
inline bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 100 && !ProcessEnded(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ProcessEnded(pid);
}

}  // namespace testsupport
