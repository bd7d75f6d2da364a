#pragma once
// The process set of a test binary: started at its first use, for tests
// that run programs the way the command does and need no set of their own.
// It lives until the binary exits; its helpers end when the binary does.

#include <cstdio>
#include <cstdlib>

#include "pkg/platform/process.h"

namespace testsupport {

inline const platform::ProcessSet& Processes() {
  static const platform::ProcessSet* const set = [] {
    platform::Result<std::unique_ptr<platform::ProcessSet>> started = platform::ProcessSet::Start();
    if (!started.OK()) {
      std::fprintf(stderr, "cannot start the process set: %s\n", started.error().message.c_str());
      std::abort();
    }
    return std::move(started.value()).release();
  }();
  return *set;
}

}  // namespace testsupport
