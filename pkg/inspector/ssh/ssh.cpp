#include "pkg/inspector/ssh/ssh.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/process.h"
#include "pkg/platform/quote.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// The exit code the result carries: the status of an unsuccessful exit, -1
// for an end by signal (the deadline's kill included), else 0.
std::int64_t exitCode(const platform::ProcessResult& run) {
  switch (run.end) {
    case platform::ProcessEnd::kExited:
      return run.exit_status;
    case platform::ProcessEnd::kSignaled:
      return -1;
    default:
      return 0;
  }
}

}  // namespace

std::vector<std::string> SSHArgv(const Node& node, const std::string& command) {
  const std::string target = node.Name();
  if (!node.SSHKey.empty()) {
    return {"ssh", "-n",
            "-o",  "StrictHostKeyChecking=accept-new",
            "-o",  "ConnectTimeout=10",
            "-o",  "BatchMode=yes",
            "-i",  node.SSHKey,
            target, command};
  }
  return {"sshpass", "-e",
          "ssh",     "-n",
          "-o",      "StrictHostKeyChecking=accept-new",
          "-o",      "ConnectTimeout=10",
          target,    command};
}

SSHResult RunSSH(const platform::Deadline& deadline, const Node& node, const std::string& command) {
  const Clock::time_point start = Clock::now();
  SSHResult result;
  // ssh would read a target such as "-oProxyCommand=..." as an option and
  // run a local command; such a target never reaches it.
  if (node.Name().starts_with("-")) {
    result.Err = platform::Error{
        fmt::format("refusing login target {}: it begins with \"-\"", platform::Quote(node.Name()))};
    result.Duration = since(start);
    return result;
  }

  std::vector<std::string> env;
  if (node.SSHKey.empty()) env.push_back("SSHPASS=" + node.Password);
  platform::ProcessResult run = platform::RunProcess(SSHArgv(node, command), env, deadline);
  result.Duration = since(start);

  result.Stdout = std::string(platform::TrimSpace(run.out));
  result.Stderr = std::string(platform::TrimSpace(run.err));
  result.ExitCode = exitCode(run);
  if (!run.Ok()) result.Err = platform::Error{run.error};
  return result;
}

}  // namespace inspector
