#pragma once
// One shell command on one node through the workstation's `ssh` (or
// `sshpass -e ssh` for password logins), bounded by the run's deadline.
// Several commands can share one call (RunSSHBatch), so that a node is
// logged into once: each command's output and exit status come back behind
// a marker of the call's own. Every call is independent: its own child
// process and buffers; safe to call from many threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/config/config.h"
#include "pkg/platform/deadline.h"
#include "pkg/platform/process.h"
#include "pkg/platform/result.h"

namespace inspector {

// Why a command's answer is not whole although its call got past ssh's
// connection; kNone when it is whole, or when ssh itself failed (status 255,
// a start failure: those are told by ConnectionFailureReason).
enum class AnswerCut : std::uint8_t {
  kNone,
  kDeadline,     // the deadline ended the call while the command ran or before it
  kOutputBound,  // the command's section, or the whole call, passed the output bound
  kInterrupted,  // a stop (SIGINT and the like) ended the call
  kNoCommand,    // the call ended by itself, but the login shell ran none of the commands
};

struct SSHResult {
  std::string Stdout;  // whole standard output, white space trimmed at both ends
  std::string Stderr;  // the same for standard error
  // Exit status of an unsuccessful run (1-255), -1 when ended by a signal
  // (the deadline's kill included), 0 otherwise (success, or never started).
  std::int64_t ExitCode = 0;
  std::chrono::nanoseconds Duration{0};  // from the call's start until the program ended
  std::optional<platform::Error> Err;    // absent on success
  // How the call ended, as the runner saw it: exited (ExitCode), signalled,
  // never started, not startable, or failed in the runner; and whether the
  // deadline, the output bound or a stop (Interrupted) cut it short.
  platform::ProcessEnd End = platform::ProcessEnd::kExited;
  bool DeadlineExceeded = false;
  bool OutputExceeded = false;
  bool Interrupted = false;
  // Set when the command's answer was cut short or never came (see
  // AnswerCut); NotRun when the command never ran because an earlier command
  // of the same call (or of the same node, one call per probe) was cut, Cut
  // then giving that command's cause.
  AnswerCut Cut = AnswerCut::kNone;
  bool NotRun = false;

  bool OK() const { return !Err && ExitCode == 0; }
};

// The argument vector for `node`: key login ("ssh -n -o ... -i KEY
// user@host COMMAND") when SSHKey is set, else password login ("sshpass -e
// ssh -n -o ... user@host COMMAND"); ConnectTimeout is
// `connect_timeout_seconds`.
// ssh's connect timeout unless the caller gives another (whole seconds).
inline constexpr int kDefaultConnectTimeoutSeconds = 10;

std::vector<std::string> SSHArgv(const Node& node, const std::string& command,
                                 int connect_timeout_seconds = kDefaultConnectTimeoutSeconds);

// Runs `command` on `node`, its process in `processes`. Cut is set when the
// output bound cut the call, or the deadline or a stop did after the node's
// answer had begun (a signalled end with output); never kNoCommand. The password, for password
// logins, reaches the child only through SSHPASS in its environment. Every failure is
// described by the result (End kOutOfMemory: the answer could not be held). Returns by the deadline
// (plus the time the killed child needs to end); starts nothing once the deadline has passed.
SSHResult RunSSH(const platform::ProcessSet& processes, const platform::Deadline& deadline,
                 const Node& node, const std::string& command,
                 int connect_timeout_seconds = kDefaultConnectTimeoutSeconds);

// ---- several commands in one call ----

// A fresh random token (32 hex digits) for the markers of BatchCommand.
std::string NewBatchToken();

// The script that runs `commands` one after another, each in a subshell of
// its own with standard input from /dev/null and followed by its marker
// line, so that one call returns every command's output and exit status:
//
//   "(\n" COMMAND "\n) </dev/null; printf '\\n%s%s %s\\n' VELMO-END- " TOKEN " \"$?\"\n"
//
// per command, joined. The marker printed, "\nVELMO-END-TOKEN STATUS\n", never
// appears whole in the script itself, so an echo of it ends no section.
std::string BatchScript(const std::vector<std::string>& commands, std::string_view token);

// The remote command of a batch: "echo " BASE64 " | base64 -d | sh", BASE64
// the script's base64 text on one line. Only base64 digits reach the login
// shell, so sh, bash, zsh, tcsh and fish all hand the same script to sh.
std::string BatchCommand(const std::vector<std::string>& commands, std::string_view token);

// The script a BatchCommand carries; nullopt for any other text.
std::optional<std::string> BatchScriptOf(std::string_view command);

// What begins each section's marker: "\nVELMO-END-TOKEN ", followed by the
// command's exit status and a line feed (FindSectionMark's rule).
std::string BatchSectionEnd(std::string_view token);

// A batch's output is a run of sections, each ended by its marker, `end`
// directly followed by a status of 0 to 255 in plain decimal ("0", "7",
// "255": no sign, no leading zero) and a line feed. Any other text, a near
// miss included, is the section's data. The one rule, for the bound and
// for the split.
struct SectionMark {
  bool found = false;
  std::size_t at = 0;    // found: where the marker begins
  std::size_t next = 0;  // found: just past its line feed; else where a search of the text,
                         // grown, resumes (no marker can begin before it)
  int status = 0;        // found: the status
};

// The first marker of `end` in `out` that begins at or after `from`.
SectionMark FindSectionMark(std::string_view out, std::size_t from, std::string_view end);

// The output bound of a call of `count` sections ended by markers of `end`:
// count sections of platform::kMaxOutputBytes and their markers.
std::size_t BatchOutputBound(std::string_view end, std::size_t count);

// Applies the per-section bound to the output of such a call: a section
// past platform::kMaxOutputBytes, output after the last marker, or a call
// the runner stopped at BatchOutputBound, leaves `run.out` with the
// sections before it and ends `run` as the runner ends a call past its
// bound ("output exceeds 16 MiB", killed). Anything else is left as it is.
void BoundSections(platform::ProcessResult& run, std::string_view end, std::size_t count);

// Splits the run of BatchCommand(`count` commands, `token`) into one result
// per command, each what a call of its own would have given: its section
// trimmed, its exit status, the call's standard error and `duration`. Only
// a marker with the call's token, a status of 0-255 and a line feed ends a
// section; any near miss is the section's data. When fewer markers came:
// - ssh's own failure (status 255), a start failure, sshpass's status 5
//   without output, a deadline or stop before the node answered anything:
//   as today, no Cut; with no marker at all (and no deadline) every command
//   gets the call's own result.
// - The deadline, the output bound or a stop cut the call after the node
//   answered: the command whose section was being read gets what had
//   arrived of it (nothing past the bound) with the call's ending ("deadline
//   exceeded" with exit code -1, "output exceeds 16 MiB", "interrupted") and
//   Cut kDeadline, kOutputBound or kInterrupted; the later ones NotRun with
//   the same Cut: "deadline exceeded" as calls never started, "not run: an
//   earlier command's output exceeds 16 MiB" (exit code -1), or the call's
//   ending.
// - The call ended by itself with another status: the login shell ran the
//   commands not at all (or not to their end): the command being read, or
//   the first, gets Cut kNoCommand and what had arrived, the later ones
//   NotRun, all with the call's exit code and the error "the login shell
//   did not run the commands".
// Output after the last marker (the runner's overflow) changes nothing.
std::vector<SSHResult> SplitBatch(const platform::ProcessResult& run, std::string_view token,
                                  std::size_t count, std::chrono::nanoseconds duration);

// Runs `commands` on `node` in one call of SSHArgv (one login), with a fresh
// token, bounded by BatchOutputBound and then by BoundSections (output
// after the last section, or a section past the bound, runs on until the
// call ends or passes the whole bound, then counts as past it). One result per command, in
// order; as RunSSH otherwise.
std::vector<SSHResult> RunSSHBatch(const platform::ProcessSet& processes,
                                   const platform::Deadline& deadline, const Node& node,
                                   const std::vector<std::string>& commands,
                                   int connect_timeout_seconds = kDefaultConnectTimeoutSeconds);

// One call of RunSSH or RunSSHBatch taken apart, for a caller that starts
// it itself (ProcessSet::Begin) and reads its result later: what to run,
// and what reading the result needs. Settled holds the results when no
// call is to be made (a refused target; a batch of no command).
struct SSHCallPlan {
  std::vector<std::string> Argv;
  std::vector<std::string> Env;  // extra entries: the password's
  std::size_t OutputBound = platform::kMaxOutputBytes;
  platform::PastBound Past = platform::PastBound::kNothing;
  std::string Token;      // a batch's
  std::size_t Count = 0;  // a batch's commands; 0 for one command
  std::chrono::steady_clock::time_point Start;
  std::optional<std::vector<SSHResult>> Settled;
};
SSHCallPlan PlanSSH(const Node& node, const std::string& command,
                    int connect_timeout_seconds = kDefaultConnectTimeoutSeconds);
SSHCallPlan PlanSSHBatch(const Node& node, const std::vector<std::string>& commands,
                         int connect_timeout_seconds = kDefaultConnectTimeoutSeconds);
// The results of a plan's call: one for a command, one per command of a
// batch, as RunSSH and RunSSHBatch give them.
std::vector<SSHResult> FinishSSH(const SSHCallPlan& plan, platform::ProcessResult run);

// Why the connection of `run` failed, or nullopt when the node was reached
// (whatever the remote command then did). A connection failed when ssh exited
// with its own status 255 (the reason: its last non-empty standard-error
// line, else "exit status 255"), when nothing was started or the runner
// failed, at the deadline, or when a stop interrupted the call (the reason:
// the runner's error, e.g. "deadline exceeded", "interrupted" or "start
// sshpass: No such file or directory"). Read from the result's fields; the
// text may come from the node.
std::optional<std::string> ConnectionFailureReason(const SSHResult& run);

}  // namespace inspector
