#pragma once
// Small helpers shared by the tests: whole-file reads, fixtures of the
// repository, temporary directories, waiting for processes to start or to
// die, and finding the processes of a run.
// Test targets are built with INSPECTOR_SOURCE_ROOT, the repository root.

#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace testsupport {

// The whole content of `path`; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The repository's root directory, fixed at build time.
inline std::filesystem::path SourceRoot() { return INSPECTOR_SOURCE_ROOT; }

// The content of the file at `rel` under the repository root. Throws
// std::runtime_error when it cannot be read, which fails the calling test.
inline std::string ReadFixture(std::string_view rel) {
  const std::filesystem::path path = SourceRoot() / rel;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fixture not found: " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory "<prefix>.XXXXXX" under $TMPDIR (or /tmp), removed with
// everything in it when the TempDir is destroyed. When it cannot be made,
// path() is empty and error() says why.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "inspector-test") {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                          std::string(prefix) + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = "mkdtemp " + pattern + ": " + std::strerror(errno);
      return;
    }
    path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool OK() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::string error_;
};

// True when `pid` no longer exists or is a zombie awaiting its new parent.
inline bool ProcessEnded(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return stat.empty() || paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

// Fields after "pid (comm)" of /proc/<pid>/stat text: state, ppid, pgrp
// (left as they are when the text has none, as for a vanished process).
inline void StatFields(const std::string& stat, long* ppid, long* pgrp) {
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  fields >> state >> *ppid >> *pgrp;
}

// Waits up to five seconds for a SIGKILL to take effect on `pid`.
inline bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 100 && !ProcessEnded(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ProcessEnded(pid);
}

// The names of the entries of `dir`, sorted; empty when it cannot be read.
inline std::vector<std::string> NamesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Waits up to `limit` for `file` to hold a process id (a child writes its
// own when it has started); the id, or 0 when none came.
inline pid_t WaitForPid(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t pid = std::atoi(ReadFile(file).c_str());
    if (pid > 0 || std::chrono::steady_clock::now() >= until) return pid > 0 ? pid : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Every live process whose environment holds `entry` ("NAME=value"), such
// as everything a run over one simulated cluster started.
inline std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (pid <= 0 || *end != '\0' || ProcessEnded(static_cast<pid_t>(pid))) continue;
    const std::string env = ReadFile(e.path() / "environ");
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t nul = env.find('\0', at);
      if (env.compare(at, nul - at, entry) == 0) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      if (nul == std::string::npos) break;
      at = nul + 1;
    }
  }
  return found;
}

}  // namespace testsupport
