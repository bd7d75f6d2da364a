#pragma once
// Internal to the platform library: the spawn helpers, small
// single-threaded processes forked at start-up that starts the runner's
// children in place of the calling process. Its descriptor table and memory
// map stay small whatever the caller holds, so one start costs the same with
// two thousand calls running as with ten: nothing to copy or close at exec,
// no other threads to interrupt when the spawn changes the memory map.
//
// A helper creates each call's pipes, starts the child (the same steps as
// an in-process start: own process group, default signals, empty mask, the
// password only in the child's environment) and passes the read ends and a
// pidfd of the child back over a Unix socket (SCM_RIGHTS). It reaps a child
// only when the caller releases it, after killing what is left of its
// group. It kills every child and exits when the caller goes away.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/platform/fd.h"

namespace platform::helper {

// Forks the helpers (a few, so starts run in parallel). Must be called
// while the process has one thread and before its environment changes for
// good (children get the environment of this moment). False when none
// could be started.
bool Start();

// True while some helper serves calls; false when there is none (never
// started, shut down, or lost), and calls then start in-process.
bool Active();
// True when `pid` is one of the helpers.
bool IsHelper(pid_t pid);

// One child started by a helper. `error` is 0 on success; otherwise the
// error number of the step `in_pipe` says (pipe creation, else the spawn),
// or EPIPE when no helper is left. The child stays unreaped until Release,
// so the caller may kill its process group by `pid` until then; `pidfd`
// becomes readable when the child ends.
struct Started {
  int error = 0;
  bool in_pipe = false;
  std::uint64_t id = 0;
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
  UniqueFd pidfd;
};

Started Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);

// Kills what is left of the child's group and reaps it (after killing it,
// should it still run); its wait status, or nullopt when the helper was
// lost or the reaping failed.
std::optional<int> Release(std::uint64_t id);

// Ends the helpers (each kills and reaps what it still runs) and reaps
// them, waiting up to about a second in all.
void Shutdown();

}  // namespace platform::helper
