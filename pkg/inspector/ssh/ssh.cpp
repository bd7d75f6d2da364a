#include "pkg/inspector/ssh/ssh.h"

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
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

// How the deadline, the output bound or a stop cut the call short, when
// they did and it got past ssh's connection: cut by the bound it always
// did; by the deadline or a stop only once `answered` (the node's answer
// had begun), as the collector counts a node reached. Status 255 is ssh's
// own failure.
AnswerCut cutShort(const platform::ProcessResult& run, bool answered) {
  if (run.output_exceeded) return AnswerCut::kOutputBound;
  if (run.end == platform::ProcessEnd::kExited && run.exit_status == 255) return AnswerCut::kNone;
  if (!answered) return AnswerCut::kNone;
  if (run.stopped) return AnswerCut::kInterrupted;
  if (run.deadline_exceeded) return AnswerCut::kDeadline;
  return AnswerCut::kNone;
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
    return {"ssh",  "-n",
            "-o",   "StrictHostKeyChecking=accept-new",
            "-o",   connect_timeout,
            "-o",   "BatchMode=yes",
            "-i",   node.SSHKey,
            target, command};
  }
  return {"sshpass",       "-e",   "ssh",  "-n", "-o", "StrictHostKeyChecking=accept-new", "-o",
          connect_timeout, target, command};
}

SSHCallPlan PlanSSH(const Node& node, const std::string& command, int connect_timeout_seconds) {
  SSHCallPlan plan;
  plan.Start = Clock::now();
  if (auto refused = refusedTarget(node, plan.Start)) {
    plan.Settled = std::vector<SSHResult>{std::move(*refused)};
    return plan;
  }
  if (node.SSHKey.empty()) plan.Env.push_back("SSHPASS=" + node.Password);
  plan.Argv = SSHArgv(node, command, connect_timeout_seconds);
  return plan;
}

SSHResult RunSSH(const platform::ProcessSet& processes, const platform::Deadline& deadline,
                 const Node& node, const std::string& command, int connect_timeout_seconds) {
  const SSHCallPlan plan = PlanSSH(node, command, connect_timeout_seconds);
  if (plan.Settled) return plan.Settled->front();
  return FinishSSH(plan, processes.Run(plan.Argv, plan.Env, deadline)).front();
}

// ---- several commands in one call ----

namespace {

// The marker's fixed part; the printf joins it to the token, so that the
// command text never holds the marker whole.
constexpr std::string_view kMarkPrefix = "VELMO-END-";
constexpr std::size_t kTokenBytes = 16;
// What the remote command wraps the script's base64 text in.
constexpr std::string_view kCommandOpen = "echo ";
constexpr std::string_view kCommandClose = " | base64 -d | sh";
constexpr std::string_view kBase64Digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// sshpass's status for a password the server refused.
constexpr int kSSHPassStatus = 5;
constexpr std::string_view kNoCommandText = "the login shell did not run the commands";

std::string hexToken(const unsigned char (&bytes)[kTokenBytes]) {
  std::string token;
  for (unsigned char b : bytes) platform::AppendHex(token, b, 2);
  return token;
}

std::string base64(std::string_view text) {
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, text.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(text[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kBase64Digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    std::size_t pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const std::size_t d = kBase64Digits.find(c);
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
      } else if (d == std::string_view::npos || pad > 0) {
        return std::nullopt;
      }
      v = (v << 6) | (d == std::string_view::npos ? 0u : static_cast<std::uint32_t>(d));
    }
    for (std::size_t k = 0; k < 3 - pad; ++k) out += static_cast<char>((v >> (16 - 8 * k)) & 255);
  }
  return out;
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

std::string BatchScript(const std::vector<std::string>& commands, std::string_view token) {
  std::string text;
  for (const std::string& command : commands) {
    // The command on lines of its own: a trailing comment cannot swallow
    // the closing parenthesis. Its standard input is not the script's.
    fmt::format_to(std::back_inserter(text),
                   "(\n{}\n) </dev/null; printf '\\n%s%s %s\\n' {} {} \"$?\"\n", command,
                   kMarkPrefix, token);
  }
  return text;
}

std::string BatchCommand(const std::vector<std::string>& commands, std::string_view token) {
  return fmt::format("{}{}{}", kCommandOpen, base64(BatchScript(commands, token)), kCommandClose);
}

std::optional<std::string> BatchScriptOf(std::string_view command) {
  if (!command.starts_with(kCommandOpen) || !command.ends_with(kCommandClose)) return std::nullopt;
  command.remove_prefix(kCommandOpen.size());
  command.remove_suffix(kCommandClose.size());
  return unbase64(command);
}

std::string BatchSectionEnd(std::string_view token) {
  return fmt::format("\n{}{} ", kMarkPrefix, token);
}

SectionMark FindSectionMark(std::string_view out, std::size_t from, std::string_view end) {
  SectionMark mark;
  if (end.empty()) return mark;
  for (std::size_t at = out.find(end, from);; at = out.find(end, at + 1)) {
    if (at == std::string_view::npos) {
      // A marker may still begin in the last bytes, cut short.
      mark.next = std::max(from, out.size() - std::min(out.size(), end.size() - 1));
      return mark;
    }
    // The status: "0", or 1 to 3 digits not starting with 0, up to 255.
    std::size_t i = at + end.size();
    int status = 0;
    const std::size_t first = i;
    while (i < out.size() && i - first < 3 && out[i] >= '0' && out[i] <= '9' &&
           !(i > first && out[first] == '0')) {
      status = status * 10 + (out[i++] - '0');
    }
    if (status > 255) continue;
    if (i == out.size()) {
      // Cut short where it could still become a marker.
      mark.next = at;
      return mark;
    }
    if (i > first && out[i] == '\n') {
      mark.found = true;
      mark.at = at;
      mark.next = i + 1;
      mark.status = status;
      return mark;
    }
  }
}

std::size_t BatchOutputBound(std::string_view end, std::size_t count) {
  // A marker is `end`, up to three digits and a line feed.
  return count * (platform::kMaxOutputBytes + end.size() + 4);
}

void BoundSections(platform::ProcessResult& run, std::string_view end, std::size_t count) {
  std::size_t start = 0;  // where the current section begins
  std::size_t done = 0;
  bool over = false;
  while (!over && done < count) {
    const SectionMark mark = FindSectionMark(run.out, start, end);
    if (!mark.found) {
      over = run.out.size() - start > platform::kMaxOutputBytes;
      break;
    }
    over = mark.at - start > platform::kMaxOutputBytes;
    if (!over) start = mark.next, ++done;
  }
  if (run.output_exceeded || (done == count && run.out.size() > start)) over = true;
  if (!over) return;
  run.out.resize(start);
  run.output_exceeded = true;
  if (run.end == platform::ProcessEnd::kExited || run.end == platform::ProcessEnd::kSignaled) {
    // As the runner's kill at the bound would have ended it.
    run.end = platform::ProcessEnd::kSignaled;
    run.exit_status = 0;
    run.term_signal = SIGKILL;
    run.deadline_exceeded = false;
    run.stopped = false;
    run.error = fmt::format("output exceeds {} MiB", platform::kMaxOutputBytes >> 20);
  }
}

std::vector<SSHResult> SplitBatch(const platform::ProcessResult& run, std::string_view token,
                                  std::size_t count, std::chrono::nanoseconds duration) {
  const std::string end = BatchSectionEnd(token);
  const std::string_view out = run.out;
  std::vector<SSHResult> results;
  results.reserve(count);
  std::size_t pos = 0;
  while (results.size() < count) {
    const SectionMark mark = FindSectionMark(out, pos, end);
    if (!mark.found) break;
    results.push_back(sectionResult(out.substr(pos, mark.at - pos), mark.status, run, duration));
    pos = mark.next;
  }
  if (results.size() == count) return results;

  SSHResult call = fromRun(run, Clock::now());
  call.Duration = duration;
  const std::string_view rest = platform::TrimSpace(out.substr(pos));
  AnswerCut cut = cutShort(
      run, !results.empty() || (run.end == platform::ProcessEnd::kSignaled && !rest.empty()));
  const bool sshpass_status = results.empty() && run.exit_status == kSSHPassStatus && rest.empty();
  if (cut == AnswerCut::kNone && run.end == platform::ProcessEnd::kExited &&
      run.exit_status != 255 && !sshpass_status && !run.deadline_exceeded && !run.stopped) {
    // The call ended by itself, but not every command's marker came: the
    // login shell did not run them (or not to their end).
    cut = AnswerCut::kNoCommand;
  }
  if (cut == AnswerCut::kNone && results.empty() && !run.deadline_exceeded) {
    // ssh's own failure, a start failure: the call's own result is every
    // command's.
    results.assign(count, call);
    return results;
  }
  // The command being answered when the call ended.
  SSHResult current = call;
  current.Stdout = run.output_exceeded ? std::string() : std::string(rest);
  current.Cut = cut;
  if (cut == AnswerCut::kNoCommand) current.Err = platform::Error{std::string(kNoCommandText)};
  results.push_back(std::move(current));
  // The commands after it.
  SSHResult later;
  later.Duration = duration;
  if (cut == AnswerCut::kNoCommand) {
    later = call;
    later.Stdout.clear();
    later.Err = platform::Error{std::string(kNoCommandText)};
  } else if (run.output_exceeded) {
    later.ExitCode = -1;
    later.End = platform::ProcessEnd::kSignaled;
    later.OutputExceeded = true;
    later.Err = platform::Error{fmt::format("not run: an earlier command's output exceeds {} MiB",
                                            platform::kMaxOutputBytes >> 20)};
  } else if (run.deadline_exceeded) {
    later.End = platform::ProcessEnd::kNotStarted;
    later.DeadlineExceeded = true;
    later.Err = platform::Error{"deadline exceeded"};
  } else {
    later = call;
    later.Stdout.clear();
  }
  later.Cut = cut;
  later.NotRun = cut != AnswerCut::kNone;
  results.resize(count, later);
  return results;
}

SSHCallPlan PlanSSHBatch(const Node& node, const std::vector<std::string>& commands,
                         int connect_timeout_seconds) {
  SSHCallPlan plan;
  plan.Start = Clock::now();
  plan.Count = commands.size();
  if (commands.empty()) {
    plan.Settled.emplace();
    return plan;
  }
  if (auto refused = refusedTarget(node, plan.Start)) {
    plan.Settled = std::vector<SSHResult>(commands.size(), *refused);
    return plan;
  }
  if (node.SSHKey.empty()) plan.Env.push_back("SSHPASS=" + node.Password);
  plan.Token = NewBatchToken();
  plan.Argv = SSHArgv(node, BatchCommand(commands, plan.Token), connect_timeout_seconds);
  plan.OutputBound = BatchOutputBound(BatchSectionEnd(plan.Token), commands.size());
  plan.Past = platform::PastBound::kHead;
  return plan;
}

std::vector<SSHResult> FinishSSH(const SSHCallPlan& plan, platform::ProcessResult run) {
  if (plan.Count == 0) {
    SSHResult result = fromRun(run, plan.Start);
    result.Cut =
        cutShort(run, run.end == platform::ProcessEnd::kSignaled && !result.Stdout.empty());
    return {std::move(result)};
  }
  BoundSections(run, BatchSectionEnd(plan.Token), plan.Count);
  return SplitBatch(run, plan.Token, plan.Count, since(plan.Start));
}

std::vector<SSHResult> RunSSHBatch(const platform::ProcessSet& processes,
                                   const platform::Deadline& deadline, const Node& node,
                                   const std::vector<std::string>& commands,
                                   int connect_timeout_seconds) {
  const SSHCallPlan plan = PlanSSHBatch(node, commands, connect_timeout_seconds);
  if (plan.Settled) return *plan.Settled;
  return FinishSSH(plan, processes.Run(plan.Argv, plan.Env, deadline, plan.OutputBound, plan.Past));
}

std::optional<std::string> ConnectionFailureReason(const SSHResult& run) {
  if (!run.Err) return std::nullopt;
  if (run.End == platform::ProcessEnd::kExited && run.ExitCode == 255) {
    std::string_view rest = run.Stderr;  // already trimmed at both ends
    const std::size_t nl = rest.find_last_of('\n');
    std::string_view last =
        platform::TrimSpace(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    return last.empty() ? run.Err->message : std::string(last);
  }
  switch (run.End) {
    case platform::ProcessEnd::kNotStarted:
    case platform::ProcessEnd::kStartFailed:
    case platform::ProcessEnd::kFailed:
    case platform::ProcessEnd::kOutOfMemory:
      return run.Err->message;
    default:
      break;
  }
  if (run.DeadlineExceeded || run.Interrupted) return run.Err->message;
  return std::nullopt;
}

}  // namespace inspector
