#pragma once
// One shell command on one node through the workstation's `ssh` (or
// `sshpass -e ssh` for password logins), bounded by the run's deadline.
// Every call is independent: its own child process and buffers; safe to call
// from many threads at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/inspector/config/config.h"
#include "pkg/platform/deadline.h"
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

}  // namespace inspector
