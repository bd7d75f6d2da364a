#include "pkg/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "pkg/platform/errno_text.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/spawn.h"
#include "pkg/platform/spawn_helper.h"

namespace platform {
namespace {

using spawn::Pipe;

pid_t waitRetry(pid_t pid, int* status, int options) {
  return RetryEintr([&] { return ::waitpid(pid, status, options); });
}

// "killed" for SIGKILL, "terminated" for SIGTERM; sigdescr_np is thread-safe.
std::string signalText(int sig) {
  const char* descr = sigdescr_np(sig);
  if (descr == nullptr || *descr == '\0') return fmt::format("signal {}", sig);
  std::string text(descr);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Descriptors each running call may hold at once: both ends of two pipes
// while it starts, one end of each afterwards.
constexpr rlim_t kDescriptorsPerCall = 4;
// Left to the rest of the process beyond what it holds when the runner is
// first used (standard streams, the spawn helpers' sockets): the /proc reads
// of a stop, the C library's own, a report's output file.
constexpr rlim_t kSpareDescriptors = 16;
// Assumed open when /proc/self/fd cannot be read.
constexpr rlim_t kAssumedOpenDescriptors = 64;

// The number of descriptors this process holds now.
rlim_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return kAssumedOpenDescriptors;
  rlim_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the directory's own
}

// How many calls may hold descriptors at once under the open-files limit,
// beside what the process held when it first asked.
std::size_t callBudget() {
  static const rlim_t reserved = openDescriptors() + kSpareDescriptors;
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  if (lim.rlim_cur <= reserved + kDescriptorsPerCall) return 1;
  return static_cast<std::size_t>((lim.rlim_cur - reserved) / kDescriptorsPerCall);
}

// One /proc/PID/stat line's parent and process group; false when the
// process is gone or the line cannot be read.
bool readStat(pid_t pid, pid_t* ppid, pid_t* pgrp) {
  UniqueFd fd(RetryEintr([&] {
    return ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  }));
  if (!fd.valid()) return false;
  char buf[512];
  ssize_t got = RetryEintr([&] { return ::read(fd.get(), buf, sizeof buf - 1); });
  if (got <= 0) return false;
  std::string_view line(buf, static_cast<std::size_t>(got));
  std::size_t paren = line.rfind(')');
  if (paren == std::string_view::npos) return false;
  // After "pid (comm)": state, ppid, pgrp.
  char state = 0;
  long parent = 0, group = 0;
  std::string rest(line.substr(paren + 1));
  if (std::sscanf(rest.c_str(), " %c %ld %ld", &state, &parent, &group) != 3) return false;
  *ppid = static_cast<pid_t>(parent);
  *pgrp = static_cast<pid_t>(group);
  return true;
}

// The children of this process that `owned` does not accept: descendants
// of calls re-parented here (this process being a subreaper) after the
// process between them ended.
template <typename Owned>
std::vector<std::pair<pid_t, pid_t>> strayChildren(const Owned& owned) {
  std::vector<std::pair<pid_t, pid_t>> strays;  // pid, process group
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return strays;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || owned(static_cast<pid_t>(pid))) continue;
    pid_t ppid = 0, pgrp = 0;
    if (readStat(static_cast<pid_t>(pid), &ppid, &pgrp) && ppid == self &&
        !helper::IsHelper(static_cast<pid_t>(pid))) {
      strays.emplace_back(static_cast<pid_t>(pid), pgrp);
    }
  }
  ::closedir(dir);
  return strays;
}

// Every call's child while it runs, the descriptor budget, and the stop
// switch. The one process-wide state of the runner: a stop (on a signal, or
// at the end of a run) must reach every call, whichever thread made it.
class Registry {
 public:
  // Waits for a descriptor slot until the deadline; false if none came or
  // the run is stopping.
  bool AcquireSlot(const Deadline& deadline) {
    std::unique_lock lock(mu_);
    while (!stopping_ && slots_used_ >= callBudget()) {
      if (!waitChange(lock, deadline, std::chrono::hours(1))) return false;
    }
    if (stopping_) return false;
    ++slots_used_;
    return true;
  }
  void ReleaseSlot() {
    std::lock_guard lock(mu_);
    --slots_used_;
    ++generation_;
    cv_.notify_all();
  }
  // After a start failed for want of descriptors or processes: waits until
  // some call ends (or a short while, for shortages outside this process),
  // until the deadline. False at the deadline or when stopping.
  bool WaitForShortage(const Deadline& deadline) {
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    waitChange(lock, deadline, std::chrono::milliseconds(50));
    return !stopping_ && !deadline.Expired();
  }

  // Brackets a start, in-process or by a helper, until its child is
  // registered: a sweep never takes a child not yet registered for a
  // stray, and a stop cannot find nothing running and shut the helpers
  // down while one of them is still starting a call's child. False
  // (nothing to end) when the run is stopping.
  bool BeginSpawn() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !sweeping_; });
    if (stopping_) return false;
    ++spawning_;
    return true;
  }
  void EndSpawn() {
    std::lock_guard lock(mu_);
    --spawning_;
    cv_.notify_all();
  }
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // A started child, until its group has been killed for good and it is
  // about to be reaped. A child starting while the run stops is killed at
  // once.
  void Add(pid_t pid) {
    std::lock_guard lock(mu_);
    running_.insert(pid);
    // So that BeginReap, run from destructors, never allocates.
    reaping_.reserve(running_.size() + reaping_.size());
    if (stopping_) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
  // A call's child from its final group kill until its owner has reaped
  // it. Meanwhile a stop no longer kills it (its id may be reused as soon
  // as the wait returns), yet it is no stray either: the sweep must not
  // reap it from under its owner, whose wait would then fail or, the id
  // reused, take another child's status. A stop waits for these too, so
  // the helpers are not shut down while a release is in flight.
  void BeginReap(pid_t pid) {
    std::lock_guard lock(mu_);
    auto node = running_.extract(pid);
    if (node.empty()) return;
    reaping_.insert(std::move(node));
  }
  void EndReap(pid_t pid) {
    std::lock_guard lock(mu_);
    if (auto it = reaping_.find(pid); it != reaping_.end()) reaping_.erase(it);
    ++generation_;
    cv_.notify_all();
  }

  bool Stop(std::chrono::nanoseconds grace) {
    const Deadline until = Deadline::After(grace);
    std::unique_lock lock(mu_);
    stopping_ = true;
    ++generation_;
    cv_.notify_all();
    bool done = false;
    for (;;) {
      for (pid_t pid : running_) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
      bool strays_left = sweep(lock, until);
      done = running_.empty() && reaping_.empty() && !strays_left;
      if (done || until.Expired()) break;
      waitChange(lock, until, std::chrono::milliseconds(10));
    }
    // The helper goes last: it kills and reaps whatever it still runs.
    lock.unlock();
    helper::Shutdown();
    lock.lock();
    return sweep(lock, Deadline::After(std::chrono::seconds(1))) ? false : done;
  }

 private:
  // Waits for a change (a call ended or started) for at most `most`, and
  // not past the deadline; false once the deadline has passed.
  bool waitChange(std::unique_lock<std::mutex>& lock, const Deadline& deadline,
                  std::chrono::nanoseconds most) {
    if (deadline.Expired()) return false;
    const std::uint64_t seen = generation_;
    cv_.wait_for(lock, std::min(most, deadline.Remaining()),
                 [&] { return generation_ != seen; });
    return !deadline.Expired();
  }

  // Kills and reaps every stray child (with its group when it leads one);
  // true while some remain unreaped, or while starts still in flight at
  // `until` kept it from looking.
  bool sweep(std::unique_lock<std::mutex>& lock, const Deadline& until) {
    sweeping_ = true;
    bool left = !cv_.wait_until(lock, until.At(), [this] { return spawning_ == 0; });
    if (left) {
      sweeping_ = false;
      cv_.notify_all();
      return true;
    }
    const auto owned = [this](pid_t pid) {
      return running_.contains(pid) || reaping_.contains(pid);
    };
    for (auto [pid, pgrp] : strayChildren(owned)) {
      // Not reaped yet, so neither id can have been reused.
      if (pgrp == pid) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      int status = 0;
      if (waitRetry(pid, &status, WNOHANG) == 0) left = true;
    }
    sweeping_ = false;
    cv_.notify_all();
    return left;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<pid_t> running_;
  // A multiset: a reaped id may be reused by the next child before its
  // first owner has said so.
  std::unordered_multiset<pid_t> reaping_;
  std::size_t slots_used_ = 0;
  std::size_t spawning_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  bool sweeping_ = false;
};

// Never destroyed: a signal-handling thread may stop the runner while the
// process exits.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// A started child that leads its own process group, registered as running
// until it is reaped. Finishing it kills whatever is left in its group
// first, while the child is not yet reaped, so the group id cannot have
// been reused. The destructor finishes an unfinished child, so no path
// leaves a zombie or a group member behind.
class Child {
 public:
  // A child of this process.
  explicit Child(pid_t pid) : pid_(pid) { registry().Add(pid_); }
  // A child of a spawn helper: it stays unreaped until released, so its
  // group may be killed from here just the same.
  Child(pid_t pid, std::uint64_t helper_id, UniqueFd pidfd)
      : pid_(pid), helper_id_(helper_id), pidfd_(std::move(pidfd)) {
    registry().Add(pid_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!finished_) Finish();
  }

  // Kills the child and everything still in its process group.
  void KillGroup() const { ::kill(-pid_, SIGKILL); }

  // True once the child has ended; it stays unreaped until Finish.
  bool Exited() {
    if (finished_) return true;
    if (helper_id_ != 0) {
      pollfd fd{pidfd_.get(), POLLIN, 0};
      return RetryEintr([&] { return ::poll(&fd, 1, 0); }) != 0;
    }
    siginfo_t info{};
    int rc = RetryEintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                                              WEXITED | WNOHANG | WNOWAIT); });
    return rc != 0 || info.si_pid == pid_;
  }

  // Kills what is left of the group and reaps the child (waiting for it).
  void Finish() {
    if (finished_) return;
    finished_ = true;
    KillGroup();
    registry().BeginReap(pid_);
    if (helper_id_ != 0) {
      status_ = helper::Release(helper_id_);
      if (!status_) wait_error_ = ECHILD;
    } else {
      int status = 0;
      pid_t rc = waitRetry(pid_, &status, 0);
      if (rc == pid_) {
        status_ = status;
      } else {
        wait_error_ = errno;
      }
    }
    registry().EndReap(pid_);
  }

  // The wait status, absent when waitpid failed (wait_error() says why).
  std::optional<int> status() const { return status_; }
  int wait_error() const { return wait_error_; }

 private:
  pid_t pid_;
  std::uint64_t helper_id_ = 0;
  UniqueFd pidfd_;
  bool finished_ = false;
  std::optional<int> status_;
  int wait_error_ = 0;
};

// The read end of one output pipe and the text it fills: standard output
// up to kMaxOutputBytes (more is an error that stops the call), standard
// error keeping only its last kMaxErrorBytes.
struct Stream {
  UniqueFd fd;
  std::string* sink;
  bool keep_tail = false;     // standard error: drop the oldest bytes
  bool overflowed = false;    // standard output went past its limit
  // Sectioned standard output: what ends a section (empty: no sections),
  // where the current section begins, and where the search for its end
  // resumes.
  std::string_view section_end = {};
  std::size_t section_start = 0;
  std::size_t scanned = 0;
};

enum class ReadEnd { kEof, kDeadline, kFailed };

constexpr std::size_t kReadChunk = 64 * 1024;

std::string overflowText() { return fmt::format("output exceeds {} MiB", kMaxOutputBytes >> 20); }

// Moves the start of the current section past every section end in the
// text, to just after the line feed that follows it; a section end whose
// line is not complete yet is looked at again after the next read. False
// when a section that ended here was already past the limit: it stays the
// current one.
bool advanceSections(Stream& stream) {
  const std::string& sink = *stream.sink;
  const std::string_view end = stream.section_end;
  for (;;) {
    const std::size_t at = sink.find(end, stream.scanned);
    if (at == std::string::npos) {
      // The next read may complete a section end that begins here.
      const std::size_t keep_back = std::min(sink.size(), end.size() - 1);
      stream.scanned = std::max(stream.section_start, sink.size() - keep_back);
      return true;
    }
    if (at - stream.section_start > kMaxOutputBytes) return false;
    const std::size_t nl = sink.find('\n', at + end.size());
    if (nl == std::string::npos) {
      stream.scanned = at;
      return true;
    }
    stream.section_start = stream.scanned = nl + 1;
  }
}

// Sectioned standard output: appends, then checks every section against
// the limit. Past it, the text is cut back to the completed sections and
// the stream counts as overflowed.
bool keepSectioned(Stream& stream, const char* buf, std::size_t got) {
  std::string& sink = *stream.sink;
  sink.append(buf, got);
  if (advanceSections(stream) && sink.size() - stream.section_start <= kMaxOutputBytes) return true;
  sink.resize(stream.section_start);
  stream.overflowed = true;
  return false;
}

// Adds `got` bytes to the stream's text within its limit; false when
// standard output went past it (the stream is then closed).
bool keep(Stream& stream, const char* buf, std::size_t got) {
  std::string& sink = *stream.sink;
  if (stream.keep_tail) {
    sink.append(buf, got);
    // Trimmed in batches, so each byte is moved a bounded number of times.
    if (sink.size() > 2 * kMaxErrorBytes) sink.erase(0, sink.size() - kMaxErrorBytes);
    return true;
  }
  if (stream.overflowed) return true;  // read only to keep the writer from blocking
  if (!stream.section_end.empty()) return keepSectioned(stream, buf, got);
  if (sink.size() + got > kMaxOutputBytes) {
    // The pipe stays open until the group is killed, so the writer ends by
    // that kill rather than by a broken pipe.
    stream.overflowed = true;
    return false;
  }
  sink.append(buf, got);
  return true;
}

// One read from a readable stream: appends what came, or closes the stream
// at end of file. False (with *failure set) when read fails or standard
// output exceeds its limit.
bool readOnce(Stream& stream, char* buf, std::string* failure) {
  ssize_t got = RetryEintr([&] { return ::read(stream.fd.get(), buf, kReadChunk); });
  if (got < 0) {
    *failure = "read: " + ErrnoText(errno);
    return false;
  }
  if (got == 0) {
    stream.fd.reset();
  } else if (!keep(stream, buf, static_cast<std::size_t>(got))) {
    *failure = overflowText();
    return false;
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

// Waits for the child to end until the deadline; true once it has.
bool waitUntil(Child& child, const Deadline& deadline) {
  using std::chrono::milliseconds;
  milliseconds pause(1);
  while (!child.Exited()) {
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

ProcessResult notStarted() {
  ProcessResult result;
  result.end = ProcessEnd::kNotStarted;
  result.error = "deadline exceeded";
  return result;
}

// Errors that mean "not now": too many open descriptors or processes.
bool isShortage(int err) { return err == EMFILE || err == ENFILE || err == EAGAIN; }

// Holds one of the registry's claims (a call's descriptor slot, a start's
// spawn bracket) and gives it back on every way out.
class Claim {
 public:
  Claim(bool held, void (Registry::*give_back)()) : held_(held), give_back_(give_back) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() {
    if (held_) (registry().*give_back_)();
  }
  bool held() const { return held_; }

 private:
  bool held_;
  void (Registry::*give_back_)();
};

struct Started {
  UniqueFd out;
  UniqueFd err;
};

// Creates the pipes and spawns the child (by a helper when one serves),
// registering it before the spawn bracket closes. Returns 0 or the error
// number; *where names the step.
int startOnce(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              Started* started, std::unique_ptr<Child>* child, const char** where) {
  Claim bracket(registry().BeginSpawn(), &Registry::EndSpawn);
  if (!bracket.held()) return ECANCELED;
  if (helper::Active()) {
    helper::Started h = helper::Spawn(argv, extra_env);
    if (h.error == 0) {
      *child = std::make_unique<Child>(h.pid, h.id, std::move(h.pidfd));
      started->out = std::move(h.out);
      started->err = std::move(h.err);
      return 0;
    }
    // A lost helper leaves the call to start here, unless the helpers
    // were shut down by a stop.
    if (h.error != EPIPE) {
      *where = h.in_pipe ? "pipe" : nullptr;
      return h.error;
    }
    if (registry().Stopping()) return ECANCELED;
  }
  Pipe out_pipe, err_pipe;
  pid_t pid = -1;
  bool in_pipe = false;
  int rc = spawn::spawnWithPipes(argv, extra_env, &out_pipe, &err_pipe, &pid, &in_pipe);
  *where = in_pipe ? "pipe" : nullptr;
  if (rc != 0) return rc;
  *child = std::make_unique<Child>(pid);
  started->out = std::move(out_pipe.read);
  started->err = std::move(err_pipe.read);
  // The child holds its own copies of the write ends; ours close here, so
  // end of file can arrive.
  return 0;
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env, const Deadline& deadline,
                         std::string_view section_end) {
  if (argv.empty()) return startFailed("", "empty argument list");
  if (deadline.Expired()) return notStarted();
  Claim slot(registry().AcquireSlot(deadline), &Registry::ReleaseSlot);
  if (!slot.held()) return notStarted();

  // A shortage of descriptors or processes is waited out, not reported:
  // only a call still unable to start at the deadline fails.
  Started started;
  std::unique_ptr<Child> child;
  for (;;) {
    const char* where = nullptr;
    int rc = startOnce(argv, extra_env, &started, &child, &where);
    if (rc == 0) break;
    if (rc == ECANCELED) return notStarted();
    if (!isShortage(rc)) {
      return startFailed(argv[0], where != nullptr ? fmt::format("{}: {}", where, ErrnoText(rc))
                                                   : ErrnoText(rc));
    }
    if (!registry().WaitForShortage(deadline)) return notStarted();
  }

  ProcessResult result;
  Stream streams[2] = {{std::move(started.out), &result.out, false, false, section_end},
                       {std::move(started.err), &result.err, true}};
  std::string failure;
  ReadEnd read_end = readToEof(streams, deadline, &failure);
  bool ended = read_end == ReadEnd::kEof && waitUntil(*child, deadline);
  // Whatever is left of the group goes. After a deadline or a failure the
  // call returns without waiting for end of file from anything that escaped
  // the group.
  child->Finish();
  if (!ended) {
    drainBuffered(streams);
    result.deadline_exceeded = read_end != ReadEnd::kFailed;
  }
  recordStatus(*child, result);
  if (result.err.size() > kMaxErrorBytes) result.err.erase(0, result.err.size() - kMaxErrorBytes);
  if (streams[0].overflowed) {
    result.output_exceeded = true;
    if (section_end.empty()) result.out.clear();
    result.error = overflowText();
  } else if (read_end == ReadEnd::kFailed) {
    result.end = ProcessEnd::kFailed;
    result.error = failure;
  }
  result.error = endText(result);
  return result;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env, const Deadline& deadline) {
  return RunProcess(argv, extra_env, deadline, {});
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env, const Deadline& deadline,
                         std::string_view section_end) {
  try {
    return runProcess(argv, extra_env, deadline, section_end);
  } catch (const std::exception& e) {
    // Only allocation can throw here; any started child was killed and
    // reaped by its owner on the way out.
    ProcessResult result;
    result.end = ProcessEnd::kFailed;
    result.error = fmt::format("run process: {}", e.what());
    return result;
  }
}

bool StartSpawnHelper() { return helper::Start(); }

bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

bool StopAllProcesses(std::chrono::nanoseconds grace) {
  try {
    return registry().Stop(grace);
  } catch (const std::exception&) {
    return false;
  }
}

void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace platform
