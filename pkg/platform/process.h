#pragma once
// Runs one program as a child process bounded by a deadline: found through
// PATH, standard input from /dev/null, standard output (up to a limit) and
// standard error (its last part) captured separately in memory. The child
// leads its own process group; at the deadline, and when the call ends, the
// whole group is killed. Every call owns its child, pipes and buffers and
// reaps the child before returning, so it is safe to call from many threads
// at once. The caller owns the result.
//
// Process-wide, the runner also owns: the number of calls holding
// descriptors at once (derived from the open-files limit; a call that
// cannot start waits for another to end), the set of running children, and
// the stop that kills all of them (StopAllProcesses) together with anything
// they started that was re-parented to this process (BecomeSubreaper).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/deadline.h"

namespace platform {

// Standard output beyond this stops the call: no real answer comes near it.
inline constexpr std::size_t kMaxOutputBytes = std::size_t{16} << 20;
// Standard error keeps its last this many bytes.
inline constexpr std::size_t kMaxErrorBytes = std::size_t{64} << 10;

// How a call of RunProcess ended.
enum class ProcessEnd {
  kExited,       // the program exited; exit_status holds its status
  kSignaled,     // the program was ended by a signal; term_signal holds it
  kNotStarted,   // the deadline passed (or the run stopped) before it could start
  kStartFailed,  // the program could not be started; error says why
  kFailed,       // a system call failed while it ran; it was killed and reaped
};

struct ProcessResult {
  std::string out;  // what the program wrote to standard output; empty if it exceeded the limit
  std::string err;  // the last kMaxErrorBytes it wrote to standard error
  ProcessEnd end = ProcessEnd::kNotStarted;
  int exit_status = 0;  // meaningful for kExited
  int term_signal = 0;  // meaningful for kSignaled
  // True when the deadline passed while the program or something it started
  // was still running (or still holding the output pipes) and the process
  // group was killed; `end` then still tells how the program itself ended.
  bool deadline_exceeded = false;
  // True when standard output (or one of its sections) went past
  // kMaxOutputBytes: the group was killed at once, `out` is empty (or holds
  // the completed sections) and the error says so.
  bool output_exceeded = false;
  // Empty exactly when the program exited with status 0 before the deadline.
  // Otherwise: "deadline exceeded", "exit status N", "signal: killed",
  // "output exceeds 16 MiB",
  // "start PROGRAM: REASON" (e.g. "start ssh: No such file or directory"),
  // or the failed call while running ("poll: ...").
  std::string error;

  bool Ok() const { return error.empty(); }
};

// Runs argv[0] (looked up through PATH unless it contains a "/") with `argv`.
// `extra_env` holds "NAME=value" entries added to the inherited environment
// of the child only, each replacing an inherited variable of the same name.
// Returns once the program has ended and its output pipes are at end of
// file, or at the deadline, after killing the process group and reaping the
// program, without waiting for output still held open by an escaped
// descendant. A call that finds no free descriptors or processes waits for
// a running call to end, up to the deadline. Never throws.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env,
                         const Deadline& deadline);

// As above, with standard output read as a run of sections, each ended by
// a line that contains `section_end` (not empty): the output limit applies
// to each section rather than to the whole output, and a section past it
// stops the call as above, except that `out` keeps every section completed
// before it (up to the line feed after its last `section_end`).
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env,
                         const Deadline& deadline, std::string_view section_end);

// Starts the spawn helper: a small process, forked now, that starts every
// later call's child instead of this process, so that one start costs the
// same however many calls run and descriptors are open here. Call once at
// start-up while the process has one thread; children then get the
// environment of this moment plus their extra entries. Every guarantee of
// RunProcess holds either way. False (calls start in-process) when the
// helper cannot be started.
bool StartSpawnHelper();

// Makes this process the reaper of its orphaned descendants
// (PR_SET_CHILD_SUBREAPER): whatever a call started that outlived its parent
// (sshpass starts ssh in a session of its own) is re-parented here instead
// of to init, where StopAllProcesses finds it. Call once at start-up, before
// any call; false when the system refuses.
bool BecomeSubreaper();

// Stops the runner for good: calls not yet started no longer start, the
// process group of every running call is killed, and so is every other
// child of this process (with its group when it leads one), repeatedly,
// until the running calls have reaped their children and no other child is
// left, or `grace` has passed. True when nothing is left. For the end of a
// run, and from a signal-handling thread (not from a signal handler).
bool StopAllProcesses(std::chrono::nanoseconds grace);

// Raises this process's soft limit on open files to its hard limit: every
// running child holds two pipe ends here, and a run over hundreds of nodes
// would otherwise meet the common soft limit of 1024. Children inherit the
// raised limit. Best effort; failure changes nothing.
void RaiseOpenFileLimit();

}  // namespace platform
