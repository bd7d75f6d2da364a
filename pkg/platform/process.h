#pragma once
// The process runner. A ProcessSet, made once by the command (or a test)
// and handed down to whatever starts a program, runs every child of a run:
// found through PATH, standard input from /dev/null, standard output (up to
// a bound) and standard error (its last part) captured apart in memory, the
// child leading its own process group, bounded by the caller's deadline.
// The set owns its helpers, their children and every call's state; the
// caller owns each result. One thing is process-wide: Start makes this
// process a subreaper (below), so that what a lost helper leaves behind
// comes back here unreaped; a process that also starts children of its
// own must then reap the orphans of those too.
//
// Where a call runs. The set starts a few helpers when it is made: this
// program again, exec'd through /proc/self/exe with its socket on
// descriptor 3 and an environment entry, which the platform library
// recognises before main and serves calls in (so every program linking it
// can be its own helper, a test as well as the tool; no argument makes
// one). Each is a small single-threaded process serving calls in one poll
// loop and leading a process group of its own (a SIGKILL to the caller's
// group leaves them to end their calls once they see the caller gone). A call is
// one request to a helper (program, environment entries, deadline) and one
// finished result back; the helper creates the pipes, spawns the child,
// reads it, kills its group at the deadline and reaps it. No descriptor
// crosses processes, and a start costs the same however many calls run,
// since the helper's descriptor table and memory stay small.
//
// The life of a call:
//
// clang-format off
//   state    | held by the helper              | moved on by                    | a stop
//   ---------+---------------------------------+--------------------------------+-----------------------------
//   queued   | the request                     | a free descriptor slot and a   | ends it, not started
//            |                                 | start: running; the deadline:  | (stopped)
//            |                                 | ended, not started; a start    |
//            |                                 | that fails: ended, start failed|
//   running  | the child (unreaped), its pidfd,| both pipes at end of file and  | kills the group, reaps:
//            | the read ends, the text so far  | the child exited: ended; the   | ended (stopped), the text
//            |                                 | deadline or the output bound:  | read so far kept
//            |                                 | group killed, child reaped     |
//   ended    | nothing: the result is the      |                                |
//            | caller's                        |                                |
// clang-format on
//
// - A call waits in its helper's queue while the helper has no descriptors
//   or processes to spare, up to its deadline, as long as a running call
//   may give back what is short (for processes, memory and the system's
//   descriptors a call of any helper, for the helper's own descriptors one
//   of its own). With none running, the shortage is the workstation's: after
//   a quarter of a second of tries the call fails ("cannot start ssh:
//   Resource temporarily unavailable (this user's process limit)"), and so
//   does every later call of the set, untried, until TakeLocalShortage().
// - Stop(): every queued and running call ends at once as above, later
//   calls return not started (stopped), and strays are killed; for good.
// - The command (pkg/cli) stops the set on the first SIGINT, SIGTERM or
//   SIGHUP from its signal thread, the one place that keeps a pointer to it
//   (which outlives every thread); the helpers' replies to the stop reach
//   the thread polling them (the collection's loop). After SIGINT the
//   report is printed from what came back, after SIGTERM or SIGHUP it
//   exits at once. A second
//   signal exits at once: the helpers see their socket close, kill
//   everything they run and exit.
// - A watch loop runs one run after another on the same set: each run's
//   calls have ended by their deadline before the next begins, so nothing
//   of a run carries over.
// - A helper that dies fails its pending calls ("spawn helper lost"); later
//   calls go to the others. Each helper reports the pid of every child it
//   starts; its orphans come to this process (a subreaper), whose Stop
//   kills those children and their groups, and no other child of it.
//
// Invariants: every started child is reaped exactly once, by its helper; a
// group is killed only while its leader is unreaped (so its id cannot have
// been reused); nothing a call started outlives the set, nor the caller
// killed with its group (each helper is a subreaper, and its stop and exit
// kill what is left); children start with every signal at its default
// action and an empty mask; a password passed in `extra_env` reaches only
// the child's environment.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/deadline.h"
#include "pkg/platform/result.h"

namespace platform {

// Standard output beyond this stops the call: no real answer comes near it.
inline constexpr std::size_t kMaxOutputBytes = std::size_t{16} << 20;
// Standard error keeps its last this many bytes.
inline constexpr std::size_t kMaxErrorBytes = std::size_t{64} << 10;

// What a call's standard output keeps once it went past the call's bound.
enum class PastBound : std::uint8_t {
  kNothing,  // `out` is empty: no answer to misread
  kHead,     // `out` holds its first bound bytes, for a caller that reads them by its own rules
};

// How a call ended.
enum class ProcessEnd : std::uint8_t {
  kExited,       // the program exited; exit_status holds its status
  kSignaled,     // the program was ended by a signal; term_signal holds it
  kNotStarted,   // the deadline passed (or the set stopped) before it could start
  kStartFailed,  // the program could not be started; failed_step and error_number say why
  kFailed,       // the runner failed while it ran (failed_step, error_number); it was killed
  kOutOfMemory,  // memory for the result (here or in the helper) ran out; it was killed
};

// The step of the runner that failed, for kStartFailed and kFailed.
enum class ProcessStep : std::uint8_t {
  kNone,
  kArguments,
  kPipe,
  kSpawn,
  kPoll,
  kRead,
  kWait,
  kHelper
};

struct ProcessResult {
  std::string out;  // standard output; past the bound as the call's PastBound says
  std::string err;  // the last kMaxErrorBytes of standard error
  ProcessEnd end = ProcessEnd::kNotStarted;
  int exit_status = 0;  // meaningful for kExited
  int term_signal = 0;  // meaningful for kSignaled
  ProcessStep failed_step = ProcessStep::kNone;
  int error_number = 0;  // the errno of failed_step
  // The deadline passed while the program or something it started was
  // still running (or holding the pipes) and the group was killed; `end`
  // still tells how the program itself ended.
  bool deadline_exceeded = false;
  // Standard output went past the call's bound: the group was killed at
  // once.
  bool output_exceeded = false;
  // A Stop ended the call (running: its group killed; queued: not started).
  bool stopped = false;
  // Empty exactly when the program exited with status 0 before the
  // deadline. Otherwise: "deadline exceeded", "exit status N", "signal:
  // killed", "output exceeds 16 MiB" (the bound in MiB), "interrupted",
  // "out of memory", "start PROGRAM:
  // REASON" (e.g. "start ssh: No such file or directory"), "cannot start
  // PROGRAM: REASON (LIMIT)" (a local shortage, see above), "poll: ...",
  // "read: ...", "wait: ...", "spawn helper lost". Made from the fields above.
  std::string error;

  bool OK() const { return error.empty(); }
};

class ProcessSet {
 public:
  // Starts `helpers` helpers (0: one per CPU, at most 16) and makes this
  // process a subreaper. Fewer when processes run short; an error when no
  // helper started ("cannot start spawn helper: ... (LIMIT)" for a
  // shortage). The set starts no thread.
  static Result<std::unique_ptr<ProcessSet>> Start(unsigned helpers = 0);

  ProcessSet(const ProcessSet&) = delete;
  ProcessSet& operator=(const ProcessSet&) = delete;
  // Close().
  ~ProcessSet();

  // Runs argv[0] (through the child's PATH unless it holds a "/") with
  // `argv`, in this process's environment of the moment plus `extra_env`
  // ("NAME=value", each replacing an entry of that name), which reaches
  // the child's environment only. Returns once the program has
  // ended and both pipes are at end of file, or at the deadline after
  // killing the group and reaping the program, without waiting for output
  // held open by an escaped descendant. Standard output past
  // `output_bound` bytes ends the call at once (output_exceeded), `out`
  // then as `past_bound` says. Memory
  // for the result running out, here or in the helper, ends it as
  // kOutOfMemory: the caller must not take it for an answer. Thread-safe
  // (one caller at a time polls the helpers for all: not beside a loop
  // using Poll); throws nothing.
  ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                    const Deadline& deadline, std::size_t output_bound = kMaxOutputBytes,
                    PastBound past_bound = PastBound::kNothing) const;

  // The same call, not waited for: its result comes from a later Poll
  // (at once when it could not start), named by the id returned. For one
  // loop that drives many calls from one thread; throws nothing.
  using CallId = std::uint64_t;
  CallId Begin(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               const Deadline& deadline, std::size_t output_bound = kMaxOutputBytes,
               PastBound past_bound = PastBound::kNothing) const;

  struct Ended {
    CallId id = 0;
    ProcessResult result;
  };
  // Waits until at least one begun call has ended, or `until`, and returns
  // the calls that ended (none when `until` came first, or nothing was
  // begun). A call whose helper gave no answer 10 s past its deadline ends
  // as "spawn helper lost". From one thread at a time, never beside Run.
  std::vector<Ended> Poll(std::chrono::steady_clock::time_point until) const;

  // Ends every call for good (see above) and kills whatever is left of
  // their descendants, waiting up to `grace` for the calls to come back.
  // True when nothing is left. Thread-safe; from a signal thread too (not
  // from a signal handler).
  bool Stop(std::chrono::nanoseconds grace) const;

  // Stop, then ends the helpers and reaps them; the set runs nothing more.
  // Idempotent; what the destructor does.
  void Close() const;

  // The first call since the last take that failed for a shortage no
  // running call could relieve (see above), as its error, and forgets it:
  // the run that made the call cannot have been served, and says so.
  std::optional<Error> TakeLocalShortage() const;

  // The helpers' process ids, in order (for tests).
  std::vector<pid_t> HelperPids() const;

  struct State;

 private:
  explicit ProcessSet(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Raises this process's soft limit on open files to its hard limit, so that
// a run over hundreds of nodes does not meet the common soft limit of 1024
// in its helpers, which inherit it. Best effort.
void RaiseOpenFileLimit();

}  // namespace platform
