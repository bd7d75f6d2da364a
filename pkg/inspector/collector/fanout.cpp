// The default of --fanout, from the process's limits and the machine's
// memory and CPUs (collector.h).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#include "pkg/inspector/collector/collector.h"

namespace inspector {

namespace {

// Descriptors a call holds while it starts in a spawn helper (both ends of
// two pipes and a pidfd), and those kept back for the helper's own use.
constexpr std::uint64_t kFanoutDescriptorsPerCall = 5;
constexpr std::uint64_t kFanoutReservedDescriptors = 20;
// Private memory of one connected ssh client, measured: 1.4 MiB.
constexpr std::uint64_t kSSHClientBytes = 1434 * 1024;
// Key exchanges at once per CPU: 16 handshakes of 100 ms CPU share a CPU in
// 1.6 s, a sixth of ssh's default 10 s connect timeout, which leaves room
// for a workstation busy with other work (32 lost 44 of 5,000 stand-in
// nodes on a machine a third busy; docs/performance.md).
constexpr std::uint64_t kFanoutPerCPU = 16;

// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
std::uint64_t availableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

}  // namespace

std::string FanoutWaitMessage(std::size_t fanout) {
  return "deadline exceeded while waiting for a free slot (--fanout " + std::to_string(fanout) +
         "); not called";
}

std::size_t fanoutFor(std::uint64_t descriptor_limit, std::uint64_t available_bytes,
                      unsigned cpus) {
  std::uint64_t fanout = kFanoutPerCPU * std::max(cpus, 1U);
  if (descriptor_limit > 0) {
    const std::uint64_t usable = descriptor_limit > kFanoutReservedDescriptors
                                     ? descriptor_limit - kFanoutReservedDescriptors
                                     : 0;
    fanout = std::min(fanout, usable / kFanoutDescriptorsPerCall);
  }
  if (available_bytes > 0) fanout = std::min(fanout, available_bytes / 2 / kSSHClientBytes);
  return static_cast<std::size_t>(std::max<std::uint64_t>(fanout, kMinFanout));
}

std::size_t DefaultFanout() {
  struct rlimit lim {};
  std::uint64_t descriptors = 0;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    descriptors = lim.rlim_cur;
  }
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return fanoutFor(descriptors, availableMemory(),
                   cpus > 0 ? static_cast<unsigned>(std::min<long>(cpus, 1 << 16)) : 1U);
}

}  // namespace inspector
