#include "pkg/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/platform/errno_text.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/result.h"

extern char** environ;

namespace platform {
namespace {

// "killed" for SIGKILL, "terminated" for SIGTERM; sigdescr_np is thread-safe.
std::string signalText(int sig) {
  const char* descr = sigdescr_np(sig);
  if (descr == nullptr || *descr == '\0') return fmt::format("signal {}", sig);
  std::string text(descr);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe whose ends are owned at once, so no other thread's
// child can inherit them. Ends landing on 0-2 (when the caller's standard
// streams are closed) are moved up, so the child's dup2 actions cannot
// clobber one another.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{"pipe: " + ErrnoText(errno)};
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > STDERR_FILENO) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return Error{"pipe: " + ErrnoText(errno)};
    *end = UniqueFd(moved);
  }
  return pipe;
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with `extra` added, each extra entry replacing
// an inherited one of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view name = envName(*entry);
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [name](const std::string& e) { return envName(e) == name; });
    if (!replaced) env.emplace_back(*entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A null-terminated pointer array over `strings`, which must outlive it.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (std::string& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// The spawn attributes and file actions of one child: stdin from /dev/null,
// stdout and stderr onto the pipe write ends, its own process group, every
// catchable signal at its default action (the caller may ignore SIGPIPE) and
// an empty signal mask.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the error number of the first step that failed.
  int Configure(int out_fd, int err_fd) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t empty;
    sigemptyset(&empty);
    const short flags = static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                           POSIX_SPAWN_SETSIGMASK);
    for (int rc : {
             posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
             posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO),
             posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO),
             posix_spawnattr_setpgroup(&attr_, 0),
             posix_spawnattr_setsigdefault(&attr_, &defaults),
             posix_spawnattr_setsigmask(&attr_, &empty),
             posix_spawnattr_setflags(&attr_, flags),
         }) {
      if (rc != 0) return rc;
    }
    return 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// Starts the child; returns 0 and sets *pid, or returns the error number.
int spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               int out_fd, int err_fd, pid_t* pid) {
  SpawnSetup setup;
  if (int rc = setup.Configure(out_fd, err_fd); rc != 0) return rc;
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(extra_env);
  std::vector<char*> arg_ptrs = cStrings(args);
  std::vector<char*> env_ptrs = cStrings(env);
  return posix_spawnp(pid, arg_ptrs[0], setup.actions(), setup.attr(), arg_ptrs.data(),
                      env_ptrs.data());
}

pid_t waitRetry(pid_t pid, int* status, int options) {
  return RetryEintr([&] { return ::waitpid(pid, status, options); });
}

// A started child that leads its own process group. Unless already reaped,
// the destructor kills the group and reaps the child, so no path leaves a
// zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!finished_) {
      KillGroup();
      Wait();
    }
  }

  // Kills the child and everything still in its process group. Called
  // before reaping, so the group id cannot have been reused.
  void KillGroup() const { ::kill(-pid_, SIGKILL); }

  // Reaps the child if it has ended; true once it is finished.
  bool Poll() { return finished_ || reap(WNOHANG); }
  // Blocks until the child has ended and reaps it.
  void Wait() {
    if (!finished_) reap(0);
  }

  // The wait status, absent when waitpid failed (wait_error() says why).
  std::optional<int> status() const { return status_; }
  int wait_error() const { return wait_error_; }

 private:
  bool reap(int options) {
    int status = 0;
    pid_t rc = waitRetry(pid_, &status, options);
    if (rc == 0) return false;
    finished_ = true;
    if (rc == pid_) {
      status_ = status;
    } else {
      wait_error_ = errno;
    }
    return true;
  }

  pid_t pid_;
  bool finished_ = false;
  std::optional<int> status_;
  int wait_error_ = 0;
};

// The read end of one output pipe and the text it fills.
struct Stream {
  UniqueFd fd;
  std::string* sink;
};

enum class ReadEnd { kEof, kDeadline, kFailed };

constexpr std::size_t kReadChunk = 64 * 1024;

// One read from a readable stream: appends what came, or closes the stream
// at end of file. False (with *failure set) when read fails.
bool readOnce(Stream& stream, char* buf, std::string* failure) {
  ssize_t got = RetryEintr([&] { return ::read(stream.fd.get(), buf, kReadChunk); });
  if (got < 0) {
    *failure = "read: " + ErrnoText(errno);
    return false;
  }
  if (got == 0) {
    stream.fd.reset();
  } else {
    stream.sink->append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

int pollTimeoutMs(const Deadline& deadline) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline.Remaining()).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Polls the open streams once, waiting until `deadline` (not at all when it
// is null), and reads from those that are ready. Returns the number of ready
// streams, or -1 with *failure set.
int pollAndRead(Stream (&streams)[2], const Deadline* deadline, char* buf, std::string* failure) {
  pollfd fds[2];
  Stream* owners[2];
  nfds_t count = 0;
  for (Stream& s : streams) {
    if (!s.fd.valid()) continue;
    fds[count] = pollfd{s.fd.get(), POLLIN, 0};
    owners[count++] = &s;
  }
  if (count == 0) return 0;
  int ready = RetryEintr(
      [&] { return ::poll(fds, count, deadline != nullptr ? pollTimeoutMs(*deadline) : 0); });
  if (ready < 0) {
    *failure = "poll: " + ErrnoText(errno);
    return -1;
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents != 0 && !readOnce(*owners[i], buf, failure)) return -1;
  }
  return ready;
}

// Reads both streams until both are at end of file or the deadline passes.
ReadEnd readToEof(Stream (&streams)[2], const Deadline& deadline, std::string* failure) {
  char buf[kReadChunk];
  while (streams[0].fd.valid() || streams[1].fd.valid()) {
    if (deadline.Expired()) return ReadEnd::kDeadline;
    if (pollAndRead(streams, &deadline, buf, failure) < 0) return ReadEnd::kFailed;
  }
  return ReadEnd::kEof;
}

// After the kill: takes what is already buffered in the pipes without
// waiting for more, bounded so an escaped writer cannot keep the call busy.
void drainBuffered(Stream (&streams)[2]) {
  char buf[kReadChunk];
  std::string ignored;
  for (int round = 0; round < 64; ++round) {
    if (pollAndRead(streams, nullptr, buf, &ignored) <= 0) return;
  }
}

// Waits for the child to end until the deadline; true once it is finished.
bool waitUntil(Child& child, const Deadline& deadline) {
  using std::chrono::milliseconds;
  milliseconds pause(1);
  while (!child.Poll()) {
    if (deadline.Expired()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline.Remaining()));
    pause = std::min(pause * 2, milliseconds(50));
  }
  return true;
}

void recordStatus(const Child& child, ProcessResult& result) {
  std::optional<int> status = child.status();
  if (!status) {
    result.end = ProcessEnd::kFailed;
    result.error = "wait: " + ErrnoText(child.wait_error());
  } else if (WIFEXITED(*status)) {
    result.end = ProcessEnd::kExited;
    result.exit_status = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.end = ProcessEnd::kSignaled;
    result.term_signal = WTERMSIG(*status);
  }
}

// The error text for how the run ended; empty for a clean exit with 0.
std::string endText(const ProcessResult& result) {
  if (!result.error.empty()) return result.error;
  if (result.deadline_exceeded) return "deadline exceeded";
  if (result.end == ProcessEnd::kExited && result.exit_status != 0) {
    return fmt::format("exit status {}", result.exit_status);
  }
  if (result.end == ProcessEnd::kSignaled) return "signal: " + signalText(result.term_signal);
  return "";
}

ProcessResult startFailed(const std::string& program, const std::string& why) {
  ProcessResult result;
  result.end = ProcessEnd::kStartFailed;
  result.error = fmt::format("start {}: {}", program, why);
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env, const Deadline& deadline) {
  if (argv.empty()) return startFailed("", "empty argument list");
  if (deadline.Expired()) {
    ProcessResult result;
    result.end = ProcessEnd::kNotStarted;
    result.error = "deadline exceeded";
    return result;
  }
  Result<Pipe> out_pipe = makePipe();
  if (!out_pipe.ok()) return startFailed(argv[0], out_pipe.error().message);
  Result<Pipe> err_pipe = makePipe();
  if (!err_pipe.ok()) return startFailed(argv[0], err_pipe.error().message);

  pid_t pid = -1;
  int rc = spawnChild(argv, extra_env, out_pipe.value().write.get(), err_pipe.value().write.get(),
                      &pid);
  // The child holds its own copies; ours must go so end of file can arrive.
  out_pipe.value().write.reset();
  err_pipe.value().write.reset();
  if (rc != 0) return startFailed(argv[0], ErrnoText(rc));

  ProcessResult result;
  Child child(pid);
  Stream streams[2] = {{std::move(out_pipe.value().read), &result.out},
                       {std::move(err_pipe.value().read), &result.err}};
  std::string failure;
  ReadEnd read_end = readToEof(streams, deadline, &failure);
  bool ended = read_end == ReadEnd::kEof && waitUntil(child, deadline);
  if (!ended) {
    // Deadline or failure: the group goes, and the call returns without
    // waiting for end of file from anything that escaped the group.
    child.KillGroup();
    child.Wait();
    drainBuffered(streams);
    result.deadline_exceeded = read_end != ReadEnd::kFailed;
  }
  recordStatus(child, result);
  if (read_end == ReadEnd::kFailed) {
    result.end = ProcessEnd::kFailed;
    result.error = failure;
  }
  result.error = endText(result);
  return result;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env, const Deadline& deadline) {
  try {
    return runProcess(argv, extra_env, deadline);
  } catch (const std::exception& e) {
    // Only allocation can throw here; any started child was killed and
    // reaped by its owner on the way out.
    ProcessResult result;
    result.end = ProcessEnd::kFailed;
    result.error = fmt::format("run process: {}", e.what());
    return result;
  }
}

void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace platform
