#pragma once
// Runs one program as a child process bounded by a deadline: found through
// PATH, standard input from /dev/null, standard output and standard error
// captured completely and separately in memory. The child leads its own
// process group; at the deadline the whole group is killed. Every call owns
// its child, pipes and buffers and reaps the child before returning, so it is
// safe to call from many threads at once. The caller owns the result.

#include <string>
#include <vector>

#include "pkg/platform/deadline.h"

namespace platform {

// How a call of RunProcess ended.
enum class ProcessEnd {
  kExited,       // the program exited; exit_status holds its status
  kSignaled,     // the program was ended by a signal; term_signal holds it
  kNotStarted,   // the deadline had already passed: nothing was started
  kStartFailed,  // the program could not be started; error says why
  kFailed,       // a system call failed while it ran; it was killed and reaped
};

struct ProcessResult {
  std::string out;  // everything the program wrote to standard output
  std::string err;  // everything it wrote to standard error
  ProcessEnd end = ProcessEnd::kNotStarted;
  int exit_status = 0;  // meaningful for kExited
  int term_signal = 0;  // meaningful for kSignaled
  // True when the deadline passed while the program or something it started
  // was still running (or still holding the output pipes) and the process
  // group was killed; `end` then still tells how the program itself ended.
  bool deadline_exceeded = false;
  // Empty exactly when the program exited with status 0 before the deadline.
  // Otherwise: "deadline exceeded", "exit status N", "signal: killed",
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
// descendant. Never throws.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env,
                         const Deadline& deadline);

// Raises this process's soft limit on open files to its hard limit: every
// running child holds two pipe ends here, and a run over hundreds of nodes
// would otherwise meet the common soft limit of 1024. Children inherit the
// raised limit. Best effort; failure changes nothing.
void RaiseOpenFileLimit();

}  // namespace platform
