#include "pkg/inspector/ssh/ssh.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/process.h"
#include "pkg/platform/quote.h"
#include "pkg/platform/strings.h"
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

// ssh would read a target such as "-oProxyCommand=..." as an option and
// run a local command; such a target never reaches it.
std::optional<SSHResult> refusedTarget(const Node& node, Clock::time_point start) {
  if (!node.Name().starts_with("-")) return std::nullopt;
  SSHResult result;
  result.End = platform::ProcessEnd::kStartFailed;
  result.Err = platform::Error{
      fmt::format("refusing login target {}: it begins with \"-\"", platform::Quote(node.Name()))};
  result.Duration = since(start);
  return result;
}

SSHResult fromRun(const platform::ProcessResult& run, Clock::time_point start) {
  SSHResult result;
  result.Duration = since(start);
  result.Stdout = std::string(platform::TrimSpace(run.out));
  result.Stderr = std::string(platform::TrimSpace(run.err));
  result.ExitCode = exitCode(run);
  result.End = run.end;
  result.DeadlineExceeded = run.deadline_exceeded;
  result.OutputExceeded = run.output_exceeded;
  result.Interrupted = run.stopped;
  if (!run.OK()) result.Err = platform::Error{run.error};
  return result;
}

}  // namespace

std::vector<std::string> SSHArgv(const Node& node, const std::string& command,
                                 int connect_timeout_seconds) {
  const std::string target = node.Name();
  const std::string connect_timeout = fmt::format("ConnectTimeout={}", connect_timeout_seconds);
  if (!node.SSHKey.empty()) {
    return {"ssh", "-n",
            "-o",  "StrictHostKeyChecking=accept-new",
            "-o",  connect_timeout,
            "-o",  "BatchMode=yes",
            "-i",  node.SSHKey,
            target, command};
  }
  return {"sshpass", "-e",
          "ssh",     "-n",
          "-o",      "StrictHostKeyChecking=accept-new",
          "-o",      connect_timeout,
          target,    command};
}

SSHResult RunSSH(const platform::ProcessSet& processes, const platform::Deadline& deadline,
                 const Node& node, const std::string& command, int connect_timeout_seconds) {
  const Clock::time_point start = Clock::now();
  if (auto refused = refusedTarget(node, start)) return *refused;
  std::vector<std::string> env;
  if (node.SSHKey.empty()) env.push_back("SSHPASS=" + node.Password);
  return fromRun(
      processes.Run(SSHArgv(node, command, connect_timeout_seconds), env, deadline), start);
}

// ---- several commands in one call ----

namespace {

// The marker's fixed part; the printf joins it to the token, so that the
// command text never holds the marker whole.
constexpr std::string_view kMarkPrefix = "VELMO-END-";
constexpr std::size_t kTokenBytes = 16;

std::string hexToken(const unsigned char (&bytes)[kTokenBytes]) {
  std::string token;
  for (unsigned char b : bytes) platform::AppendHex(token, b, 2);
  return token;
}

// The result of one command whose section came back whole.
SSHResult sectionResult(std::string_view text, int status, const platform::ProcessResult& run,
                        std::chrono::nanoseconds duration) {
  SSHResult result;
  result.Stdout = std::string(platform::TrimSpace(text));
  result.Stderr = std::string(platform::TrimSpace(run.err));
  result.ExitCode = status;
  if (status != 0) result.Err = platform::Error{fmt::format("exit status {}", status)};
  result.Duration = duration;
  return result;
}

// The status after a marker, "0" to "255"; nullopt for anything else.
std::optional<int> parseStatus(std::string_view digits) {
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int status = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  if (status > 255) return std::nullopt;
  return status;
}

}  // namespace

std::string NewBatchToken() {
  unsigned char bytes[kTokenBytes] = {};
  std::size_t got = 0;
  while (got < kTokenBytes) {
    const ssize_t n = ::getrandom(bytes + got, kTokenBytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < kTokenBytes) {
    // No kernel randomness: the clock and a counter still make each
    // token differ from every other of this process.
    static std::atomic<std::uint64_t> counter{0};
    std::mt19937_64 mix(static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                        (counter.fetch_add(1) << 32) ^ static_cast<std::uint64_t>(::getpid()));
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(mix());
  }
  return hexToken(bytes);
}

std::string BatchCommand(const std::vector<std::string>& commands, std::string_view token) {
  std::string text;
  for (const std::string& command : commands) {
    // The command on lines of its own: a trailing comment cannot swallow
    // the closing parenthesis.
    fmt::format_to(std::back_inserter(text), "(\n{}\n); printf '\\n%s%s %s\\n' {} {} \"$?\"\n",
                   command, kMarkPrefix, token);
  }
  return text;
}

std::string BatchSectionEnd(std::string_view token) {
  return fmt::format("\n{}{} ", kMarkPrefix, token);
}

std::vector<SSHResult> SplitBatch(const platform::ProcessResult& run, std::string_view token,
                                  std::size_t count, std::chrono::nanoseconds duration) {
  const std::string end = BatchSectionEnd(token);
  const std::string_view out = run.out;
  std::vector<SSHResult> results;
  results.reserve(count);
  std::size_t pos = 0;
  while (results.size() < count) {
    const std::size_t at = out.find(end, pos);
    if (at == std::string_view::npos) break;
    const std::size_t digits = at + end.size();
    const std::size_t nl = out.find('\n', digits);
    if (nl == std::string_view::npos) break;
    const std::optional<int> status = parseStatus(out.substr(digits, nl - digits));
    if (!status) break;
    results.push_back(sectionResult(out.substr(pos, at - pos), *status, run, duration));
    pos = nl + 1;
  }
  if (results.size() == count) return results;

  SSHResult call = fromRun(run, Clock::now());
  call.Duration = duration;
  if (results.empty() && !run.deadline_exceeded && !run.output_exceeded) {
    // Nothing ran as a batch: the call's own result is every command's.
    results.assign(count, call);
    return results;
  }
  // The command being answered when the call ended.
  SSHResult current = call;
  current.Stdout = run.output_exceeded ? std::string()
                                       : std::string(platform::TrimSpace(out.substr(pos)));
  results.push_back(std::move(current));
  // The commands after it.
  SSHResult later;
  later.Duration = duration;
  if (run.output_exceeded) {
    later.ExitCode = -1;
    later.End = platform::ProcessEnd::kSignaled;
    later.OutputExceeded = true;
    later.Err = platform::Error{
        fmt::format("not run: an earlier command's output exceeds {} MiB", platform::kMaxOutputBytes >> 20)};
  } else if (run.deadline_exceeded) {
    later.End = platform::ProcessEnd::kNotStarted;
    later.DeadlineExceeded = true;
    later.Err = platform::Error{"deadline exceeded"};
  } else {
    later = call;
    later.Stdout.clear();
  }
  results.resize(count, later);
  return results;
}

std::vector<SSHResult> RunSSHBatch(const platform::ProcessSet& processes,
                                   const platform::Deadline& deadline, const Node& node,
                                   const std::vector<std::string>& commands,
                                   int connect_timeout_seconds) {
  const Clock::time_point start = Clock::now();
  if (commands.empty()) return {};
  if (auto refused = refusedTarget(node, start)) return std::vector<SSHResult>(commands.size(), *refused);
  std::vector<std::string> env;
  if (node.SSHKey.empty()) env.push_back("SSHPASS=" + node.Password);
  const std::string token = NewBatchToken();
  platform::ProcessResult run = processes.Run(
      SSHArgv(node, BatchCommand(commands, token), connect_timeout_seconds), env, deadline,
      BatchSectionEnd(token));
  return SplitBatch(run, token, commands.size(), since(start));
}

std::optional<std::string> ConnectionFailureReason(const SSHResult& run) {
  if (!run.Err) return std::nullopt;
  if (run.End == platform::ProcessEnd::kExited && run.ExitCode == 255) {
    std::string_view rest = run.Stderr;  // already trimmed at both ends
    const std::size_t nl = rest.find_last_of('\n');
    std::string_view last = platform::TrimSpace(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    return last.empty() ? run.Err->message : std::string(last);
  }
  switch (run.End) {
    case platform::ProcessEnd::kNotStarted:
    case platform::ProcessEnd::kStartFailed:
    case platform::ProcessEnd::kFailed:
      return run.Err->message;
    default:
      break;
  }
  if (run.DeadlineExceeded || run.Interrupted) return run.Err->message;
  return std::nullopt;
}

}  // namespace inspector
