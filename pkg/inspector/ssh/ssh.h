#pragma once
// One shell command on one node through the workstation's `ssh` (or
// `sshpass -e ssh` for password logins), bounded by the run's deadline.
// Every RunSSH call is independent: its own child process and buffers; safe
// to call from many threads at once.
//
// Multiplexed mode: an SSHSession owns one master connection to one node
// (`ssh -M -N` with its control socket in a ControlDir) and runs that node's
// commands through it, so the node is logged into once. A session is used by
// one thread at a time; sessions of different nodes run side by side.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/inspector/config/config.h"
#include "pkg/platform/deadline.h"
#include "pkg/platform/process.h"
#include "pkg/platform/result.h"

namespace inspector {

struct SSHResult {
  std::string Stdout;  // whole standard output, white space trimmed at both ends
  std::string Stderr;  // the same for standard error
  // Exit status of an unsuccessful run (1-255), -1 when ended by a signal
  // (the deadline's kill included), 0 otherwise (success, or never started).
  std::int64_t ExitCode = 0;
  std::chrono::nanoseconds Duration{0};  // from the call's start until the program ended
  std::optional<platform::Error> Err;    // absent on success

  bool OK() const { return !Err && ExitCode == 0; }
};

// The argument vector for `node`: key login ("ssh -n -o ... -i KEY
// user@host COMMAND") when SSHKey is set, else password login ("sshpass -e
// ssh -n -o ... user@host COMMAND").
std::vector<std::string> SSHArgv(const Node& node, const std::string& command);

// Runs `command` on `node`. The password, for password logins, reaches the
// child only through SSHPASS in its environment. Never throws; every failure
// is described by the result. Returns by the deadline (plus the time the
// killed child needs to end); starts nothing once the deadline has passed.
SSHResult RunSSH(const platform::Deadline& deadline, const Node& node, const std::string& command);

// ---- multiplexed mode ----

// The private directory of one run for the control sockets: created with
// mode 0700 under /tmp (so "DIR/%C" stays well within the 108-byte limit of
// a socket path) and removed, with whatever is left in it, on destruction.
// Every existing one is also known process-wide, for RemoveControlDirs.
class ControlDir {
 public:
  static platform::Result<std::unique_ptr<ControlDir>> Create();
  ~ControlDir();
  ControlDir(const ControlDir&) = delete;
  ControlDir& operator=(const ControlDir&) = delete;

  const std::string& Path() const { return path_; }
  // The ControlPath value for the sessions of this run: "DIR/%C", which ssh
  // expands to a hash of the local host, the target and the port.
  std::string ControlPath() const { return path_ + "/%C"; }

 private:
  explicit ControlDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes every control directory that still exists, with its content, for
// a stop that ends the process without unwinding (after its processes were
// killed). Thread-safe; the ControlDir objects stay valid.
void RemoveControlDirs();

// The master: "ssh -M -N -o ControlPath=P -o ControlPersist=no" plus the
// StrictHostKeyChecking and ConnectTimeout options of SSHArgv and, for a key
// login, BatchMode and "-i KEY"; a password login has "sshpass -e" in front.
std::vector<std::string> MasterArgv(const Node& node, const std::string& control_path);
// A control request to the master: "ssh -O OP -o ControlPath=P target"
// (OP "check" or "exit").
std::vector<std::string> ControlArgv(const Node& node, const std::string& control_path,
                                     const std::string& op);
// A command through the master: "ssh -n -o ControlPath=P -o ControlMaster=no"
// plus the options of a key login (no sshpass, no password, BatchMode on
// for every node), the target and the command.
std::vector<std::string> MultiplexedArgv(const Node& node, const std::string& control_path,
                                         const std::string& command);

class SSHSession {
 public:
  // Nothing starts here; the master starts with the first Run.
  SSHSession(Node node, std::string control_path);
  // Close().
  ~SSHSession();
  SSHSession(const SSHSession&) = delete;
  SSHSession& operator=(const SSHSession&) = delete;

  // Runs `command` on the node through the master, which the first call
  // starts under `deadline` (the run's) and waits for until it is ready
  // or has ended. Once the master has failed, every call fails at once with
  // its error: the last non-empty line it wrote to standard error (else how
  // it ended), its exit code and standard error. Results otherwise as
  // RunSSH.
  SSHResult Run(const platform::Deadline& deadline, const std::string& command);

  // Asks the master to exit, kills its process group if it has not ended a
  // few seconds later, and waits until its call has returned (the run's
  // deadline bounds that too). Idempotent.
  void Close();

 private:
  void open(const platform::Deadline& deadline);
  SSHResult masterFailure() const;  // caller holds mu_, master_done_ is true

  const Node node_;
  const std::string control_path_;
  std::optional<platform::Deadline> deadline_;  // the master's deadline, once started
  std::optional<SSHResult> failure_;            // set when the master is not usable
  pid_t master_pid_ = -1;                       // as the master reported it, once ready

  std::thread master_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool master_done_ = false;             // guarded by mu_
  platform::ProcessResult master_run_;   // guarded by mu_, written once
};
// Why the connection of `run` failed, or nullopt when the node was reached
// (whatever the remote command then did). A connection failed when ssh exited
// with its own status 255 (the reason: its last non-empty standard-error
// line, else "exit status 255"), when nothing could be started, or at the
// deadline (the reason: the runner's error, "deadline exceeded" or "start
// sshpass: No such file or directory"). The text may come from the node.
std::optional<std::string> ConnectionFailureReason(const SSHResult& run);

}  // namespace inspector
