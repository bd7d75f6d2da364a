#include "pkg/inspector/ssh/ssh.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/errno_text.h"

#include "pkg/platform/process.h"
#include "pkg/platform/quote.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

using Clock = std::chrono::steady_clock;

// The runner's error for a call stopped by the deadline.
constexpr std::string_view kDeadlineExceeded = "deadline exceeded";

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
  if (!run.Ok()) result.Err = platform::Error{run.error};
  return result;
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
  if (auto refused = refusedTarget(node, start)) return *refused;
  std::vector<std::string> env;
  if (node.SSHKey.empty()) env.push_back("SSHPASS=" + node.Password);
  return fromRun(platform::RunProcess(SSHArgv(node, command), env, deadline), start);
}

// ---- multiplexed mode ----

namespace {

// How long a control request (-O check, -O exit) may take, and how long the
// master gets to end after -O exit before its group is killed.
constexpr std::chrono::seconds kControlTimeout{5};
constexpr std::chrono::seconds kMasterExitGrace{3};
// Readiness polling starts fast (a local handshake takes milliseconds) and
// slows down for a master still connecting.
constexpr std::chrono::milliseconds kFirstPoll{10};
constexpr std::chrono::milliseconds kMaxPoll{100};

platform::Deadline earlier(const platform::Deadline& deadline, std::chrono::nanoseconds within) {
  return platform::Deadline(std::min(deadline.At(), platform::Deadline::After(within).At()));
}

std::string lastNonEmptyLine(std::string_view text) {
  std::string_view last;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = platform::TrimSpace(text.substr(0, nl));
    if (!line.empty()) last = line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::string(last);
}

// The master's pid from the answer of -O check: "Master running (pid=N)".
pid_t masterPid(const platform::ProcessResult& check) {
  for (const std::string* text : {&check.err, &check.out}) {
    std::size_t at = text->find("(pid=");
    if (at == std::string::npos) continue;
    long pid = std::strtol(text->c_str() + at + 5, nullptr, 10);
    if (pid > 1) return static_cast<pid_t>(pid);
  }
  return -1;
}

// The paths of the control directories in existence, for RemoveControlDirs.
struct LiveControlDirs {
  std::mutex mu;
  std::set<std::string> paths;
};

LiveControlDirs& liveControlDirs() {
  static LiveControlDirs live;
  return live;
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

platform::Result<std::unique_ptr<ControlDir>> ControlDir::Create() {
  std::string pattern = "/tmp/velmo-mux-XXXXXX";
  LiveControlDirs& live = liveControlDirs();
  std::lock_guard<std::mutex> lock(live.mu);
  if (::mkdtemp(pattern.data()) == nullptr) {
    return platform::Error{"create control directory: " + platform::ErrnoText(errno)};
  }
  try {
    live.paths.insert(pattern);
    return std::unique_ptr<ControlDir>(new ControlDir(pattern));
  } catch (const std::bad_alloc&) {
    live.paths.erase(pattern);
    removeTree(pattern);
    return platform::Error{"create control directory: out of memory"};
  }
}

ControlDir::~ControlDir() {
  LiveControlDirs& live = liveControlDirs();
  std::lock_guard<std::mutex> lock(live.mu);
  live.paths.erase(path_);
  removeTree(path_);
}

void RemoveControlDirs() {
  LiveControlDirs& live = liveControlDirs();
  std::lock_guard<std::mutex> lock(live.mu);
  for (const std::string& path : live.paths) removeTree(path);
}

std::vector<std::string> MasterArgv(const Node& node, const std::string& control_path) {
  std::vector<std::string> argv;
  if (node.SSHKey.empty()) argv = {"sshpass", "-e"};
  argv.insert(argv.end(), {"ssh", "-M", "-N",
                           "-o", "ControlPath=" + control_path,
                           "-o", "ControlPersist=no",
                           "-o", "StrictHostKeyChecking=accept-new",
                           "-o", "ConnectTimeout=10"});
  if (!node.SSHKey.empty()) argv.insert(argv.end(), {"-o", "BatchMode=yes", "-i", node.SSHKey});
  argv.push_back(node.Name());
  return argv;
}

std::vector<std::string> ControlArgv(const Node& node, const std::string& control_path,
                                     const std::string& op) {
  return {"ssh", "-O", op, "-o", "ControlPath=" + control_path, node.Name()};
}

std::vector<std::string> MultiplexedArgv(const Node& node, const std::string& control_path,
                                         const std::string& command) {
  std::vector<std::string> argv = {"ssh", "-n",
                                   "-o", "ControlPath=" + control_path,
                                   "-o", "ControlMaster=no",
                                   "-o", "StrictHostKeyChecking=accept-new",
                                   "-o", "ConnectTimeout=10",
                                   "-o", "BatchMode=yes"};
  // Should the master be gone, ssh connects on its own; with the key, a key
  // login still works as it would without multiplexing.
  if (!node.SSHKey.empty()) argv.insert(argv.end(), {"-i", node.SSHKey});
  argv.insert(argv.end(), {node.Name(), command});
  return argv;
}

SSHSession::SSHSession(Node node, std::string control_path)
    : node_(std::move(node)), control_path_(std::move(control_path)) {}

SSHSession::~SSHSession() { Close(); }

SSHResult SSHSession::masterFailure() const {
  SSHResult result;
  result.Stdout = std::string(platform::TrimSpace(master_run_.out));
  result.Stderr = std::string(platform::TrimSpace(master_run_.err));
  result.ExitCode = exitCode(master_run_);
  // ssh's own words, unless the deadline ended it: then its last line may
  // be a mere warning ("Permanently added ...").
  std::string why = master_run_.deadline_exceeded ? "" : lastNonEmptyLine(master_run_.err);
  if (why.empty()) why = master_run_.error;
  if (why.empty()) why = "master connection ended";
  result.Err = platform::Error{why};
  return result;
}

void SSHSession::open(const platform::Deadline& deadline) {
  deadline_ = deadline;
  if (auto refused = refusedTarget(node_, Clock::now())) {
    failure_ = *refused;
    return;
  }
  std::vector<std::string> env;
  if (node_.SSHKey.empty()) env.push_back("SSHPASS=" + node_.Password);
  try {
    master_ = std::thread([this, deadline, env] {
      platform::ProcessResult run = platform::RunProcess(MasterArgv(node_, control_path_), env, deadline);
      std::lock_guard<std::mutex> lock(mu_);
      master_run_ = std::move(run);
      master_done_ = true;
      ended_.notify_all();
    });
  } catch (const std::system_error& e) {
    failure_ = SSHResult{};
    failure_->Err = platform::Error{fmt::format("start master connection: {}", e.what())};
    return;
  }

  std::chrono::milliseconds pause = kFirstPoll;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (master_done_) {
        failure_ = masterFailure();
        return;
      }
    }
    if (deadline.Expired()) {
      // The master's own call ends at this deadline too.
      failure_ = SSHResult{};
      failure_->ExitCode = -1;
      failure_->Err = platform::Error{std::string(kDeadlineExceeded)};
      return;
    }
    platform::ProcessResult check =
        platform::RunProcess(ControlArgv(node_, control_path_, "check"), {},
                             earlier(deadline, kControlTimeout));
    if (check.Ok()) {
      master_pid_ = masterPid(check);
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    ended_.wait_until(lock, std::min(deadline.At(), Clock::now() + pause), [this] { return master_done_; });
    pause = std::min(pause * 2, kMaxPoll);
  }
}

SSHResult SSHSession::Run(const platform::Deadline& deadline, const std::string& command) {
  const Clock::time_point start = Clock::now();
  if (!deadline_) open(deadline);
  if (failure_) {
    SSHResult result = *failure_;
    result.Duration = since(start);
    return result;
  }
  return fromRun(platform::RunProcess(MultiplexedArgv(node_, control_path_, command), {}, deadline),
                 start);
}

void SSHSession::Close() {
  if (!master_.joinable()) return;
  bool done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done = master_done_;
  }
  if (!done) {
    platform::RunProcess(ControlArgv(node_, control_path_, "exit"), {},
                         earlier(*deadline_, kControlTimeout));
    std::unique_lock<std::mutex> lock(mu_);
    done = ended_.wait_until(lock, std::min(deadline_->At(), Clock::now() + kMasterExitGrace),
                             [this] { return master_done_; });
  }
  // Still running after -O exit: its group goes. The master leads its own
  // group (as our child, or after sshpass's setsid), and its call has not
  // returned, so the pid is still the master's.
  if (!done && master_pid_ > 0) {
    ::kill(-master_pid_, SIGKILL);
    ::kill(master_pid_, SIGKILL);
  }
  master_.join();
}

std::optional<std::string> ConnectionFailureReason(const SSHResult& run) {
  if (!run.Err) return std::nullopt;
  const std::string& error = run.Err->message;
  if (run.ExitCode == 255) {
    std::string_view rest = run.Stderr;  // already trimmed at both ends
    const std::size_t nl = rest.find_last_of('\n');
    std::string_view last = platform::TrimSpace(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    return last.empty() ? error : std::string(last);
  }
  // Never started (start failure, refused target, deadline already passed)
  // or stopped by the deadline: the runner's own words.
  if (run.ExitCode == 0 || error == kDeadlineExceeded) return error;
  return std::nullopt;
}

}  // namespace inspector
