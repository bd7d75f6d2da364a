// The helper side of the process runner: one single-threaded poll loop that
// queues, starts, reads, times out and reaps the calls a ProcessSet sends,
// and answers each with its finished result (process_wire.h).

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/fd.h"
#include "pkg/platform/process_wire.h"

namespace platform::wire {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 64 * 1024;
// Descriptors a call holds while it starts: both ends of two pipes and a pidfd.
constexpr rlim_t kDescriptorsPerCall = 5;
// Left to the helper beyond what it holds at its start (the /proc reads of a sweep).
constexpr rlim_t kSpareDescriptors = 16;
// After a start failed for want of descriptors, processes or memory, the next try.
constexpr auto kShortageRetry = 50ms;
// How long a shortage that no running call can relieve is tried again
// before the call fails: a thread of the caller's that ends frees a
// process slot too, and another helper's call may be about to start.
constexpr auto kIdleShortageGrace = 250ms;
// Reads of what is already in the pipes once a call has been killed.
constexpr int kDrainRounds = 64;
// Reads per pipe each time it is ready, so that one busy writer cannot
// hold the loop.
constexpr int kReadRounds = 16;

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  for (std::string& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// Starts argv[0] in environment `env` (complete), standard input from
// /dev/null, standard output and error onto the given descriptors, leading
// its own group, every catchable signal at its default and an empty mask.
// Returns 0 or the error number.
int spawnChild(std::vector<std::string> argv, std::vector<std::string> env, int out_fd, int err_fd,
               pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);  // the C library's never fail
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  int rc = 0;
  for (int step : {
           posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
           posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO),
           posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO),
           posix_spawnattr_setpgroup(&attr, 0),
           posix_spawnattr_setsigdefault(&attr, &defaults),
           posix_spawnattr_setsigmask(&attr, &empty),
           posix_spawnattr_setflags(
               &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
       }) {
    if (rc == 0) rc = step;
  }
  if (rc == 0) {
    // The program is looked up through the child's PATH: this process has
    // one thread, so its own PATH may be set to it for the lookup.
    const auto path = std::find_if(env.begin(), env.end(),
                                   [](const std::string& e) { return e.starts_with("PATH="); });
    if (path != env.end()) {
      setenv("PATH", path->c_str() + 5, 1);
    } else {
      unsetenv("PATH");
    }
    std::vector<char*> arg_ptrs = cStrings(argv);
    std::vector<char*> env_ptrs = cStrings(env);
    rc = posix_spawnp(pid, arg_ptrs[0], &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// A close-on-exec pipe with a non-blocking read end. The helper's
// standard streams are always open, so no end lands on them.
int makePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  *read_end = UniqueFd(fds[0]);
  *write_end = UniqueFd(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return 0;
}

struct Call {
  std::uint64_t id = 0;
  Clock::time_point deadline;
  Request request;
  pid_t pid = -1;
  UniqueFd out, err, pidfd;
  bool exited = false;
  ProcessResult result;
};

class Helper {
 public:
  // The helper holds its standard streams and its socket, nothing else.
  Helper(int socket, std::atomic<std::int64_t>* running) : socket_(socket), all_running_(running) {
    struct rlimit lim {};
    const rlim_t reserved = 4 + kSpareDescriptors;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
      budget_ = SIZE_MAX;
    } else if (lim.rlim_cur > reserved + kDescriptorsPerCall) {
      budget_ = static_cast<std::size_t>((lim.rlim_cur - reserved) / kDescriptorsPerCall);
    }
  }

  [[noreturn]] void Serve() {
    for (;;) {
      try {
        startQueued();
        expire();
        if (peer_gone_) {
          stopAll();
          KillStrays([](pid_t, pid_t) { return true; }, 1s);
          _exit(0);
        }
        pollOnce();
      } catch (const std::bad_alloc&) {
        // Short of memory: every call ends as out of memory and their
        // buffers are freed.
        for (auto& call : running_) outOfMemory(call->result);
        while (!running_.empty()) finish(running_.size() - 1, true);
        for (auto& call : queue_) outOfMemory(call->result), reply(*call);
        queue_.clear();
      }
    }
  }

 private:
  // Sends the result; one that cannot be held goes as out of memory.
  void reply(Call& call) {
    try {
      out_ += EncodeReply(call.id, call.result);
    } catch (const std::bad_alloc&) {
      outOfMemory(call.result);
      out_ += EncodeReply(call.id, call.result);
    }
    flush();
  }
  static void outOfMemory(ProcessResult& r) {
    std::string().swap(r.out);
    std::string().swap(r.err);
    r.end = ProcessEnd::kOutOfMemory;
  }
  void flush() {
    while (sent_ < out_.size()) {
      const ssize_t n =
          ::send(socket_, out_.data() + sent_, out_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent_ += static_cast<std::size_t>(n);
    }
    if (sent_ == out_.size()) {
      out_.clear();
      sent_ = 0;
    } else if (sent_ > out_.size() / 2) {
      out_.erase(0, sent_);
      sent_ = 0;
    }
  }

  void endUnstarted(std::unique_ptr<Call> call, bool stopped) {
    call->result.end = ProcessEnd::kNotStarted;
    call->result.stopped = stopped;
    reply(*call);
  }

  void receive() {
    char buf[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        peer_gone_ = true;
        break;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
    // The requests taken leave the buffer together (one erase, not one per
    // request), also when a shortage of memory cuts the loop short: one
    // not yet queued is then taken again, none twice.
    std::size_t at = 0;
    std::uint32_t size = 0;
    try {
      while (in_.size() - at >= 4 &&
             (std::memcpy(&size, in_.data() + at, 4), in_.size() - at - 4 >= size)) {
        auto call = std::make_unique<Call>();
        const bool good = DecodeRequest(std::string_view(in_).substr(at + 4, size), &call->request);
        if (good && call->request.id == 0) {
          stopAll();
          KillStrays([](pid_t, pid_t) { return true; }, 1s);
        } else if (good) {
          call->id = call->request.id;
          call->deadline = Clock::time_point(std::chrono::nanoseconds(call->request.deadline_ns));
          if (stopped_) {
            endUnstarted(std::move(call), true);
          } else {
            queue_.push_back(std::move(call));
          }
        }
        at += 4 + size;
      }
    } catch (const std::bad_alloc&) {
      in_.erase(0, at);
      throw;
    }
    in_.erase(0, at);
  }

  // Starts queued calls while descriptors allow. A shortage leaves the call
  // at the front until a call ends or a short while passes, as long as a
  // running call may give back what is short: one of this helper's for its
  // own descriptors, one of any helper's for processes, memory and the
  // system's descriptors. With none, it fails the call once kIdleShortageGrace
  // has passed, and those behind it at once.
  void startQueued() {
    if (queue_.empty()) short_since_.reset();
    while (!queue_.empty() && running_.size() < budget_ && Clock::now() >= retry_at_) {
      Call& call = *queue_.front();
      if (Clock::now() >= call.deadline) return;  // expire() ends it
      UniqueFd out_write, err_write;
      ProcessStep step = ProcessStep::kPipe;
      int rc = makePipe(&call.out, &out_write);
      if (rc == 0) rc = makePipe(&call.err, &err_write);
      if (rc == 0) {
        step = ProcessStep::kSpawn;
        rc = spawnChild(call.request.argv, call.request.env, out_write.get(), err_write.get(),
                        &call.pid);
      }
      if (rc == 0) {
        call.pidfd = OpenPidFd(call.pid);
        if (!call.pidfd.valid()) {
          // Without a pidfd the call cannot be watched: end the child at once
          // and try again later.
          rc = errno;
          ::kill(-call.pid, SIGKILL);
          int status = 0;
          RetryEintr([&] { return ::waitpid(call.pid, &status, 0); });
          call.pid = -1;
        }
      }
      if (rc != 0) {
        // Every descriptor of the try goes before an answer: the caller may count them.
        call.out.reset();
        call.err.reset();
        out_write.reset();
        err_write.reset();
        if (IsShortage(rc) && waitOut(rc)) {
          retry_at_ = Clock::now() + kShortageRetry;
          return;
        }
        call.result.end = ProcessEnd::kStartFailed;
        call.result.failed_step = step;
        call.result.error_number = rc;
        reply(call);
        queue_.pop_front();
        continue;
      }
      short_since_.reset();
      all_running_->fetch_add(1);
      // The set learns the child's pid, so that a sweep after this helper's
      // loss kills only what it started.
      out_ += EncodeStarted(call.id, call.pid);
      flush();
      running_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }

  // Whether a start short of `err` is to be tried again (else it fails).
  bool waitOut(int err) {
    const Clock::time_point now = Clock::now();
    const bool may_free = err == EMFILE ? !running_.empty() : all_running_->load() > 0;
    if (may_free) {
      short_since_.reset();
      return true;
    }
    if (!short_since_) short_since_ = now;
    return now - *short_since_ < kIdleShortageGrace;
  }

  // Ends what the deadline has passed: queued calls unstarted, running ones
  // killed.
  void expire() {
    const Clock::time_point now = Clock::now();
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (now >= (*it)->deadline) {
        endUnstarted(std::move(*it), false);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    for (std::size_t i = 0; i < running_.size();) {
      if (now >= running_[i]->deadline) {
        running_[i]->result.deadline_exceeded = true;
        finish(i, /*killed=*/true);
      } else {
        ++i;
      }
    }
  }

  // Adds what was read to the call's text within its bound; false when
  // standard output went past it (its first bound bytes kept).
  static bool keep(Call& call, bool is_out, const char* buf, std::size_t got) {
    std::string& sink = is_out ? call.result.out : call.result.err;
    if (is_out) {
      const std::size_t bound = call.request.output_bound;
      const std::size_t take = std::min(got, bound - std::min(bound, sink.size()));
      sink.append(buf, take);
      return take == got;
    }
    sink.append(buf, got);
    // Trimmed in batches, so each byte is moved a bounded number of times.
    if (sink.size() > 2 * kMaxErrorBytes) sink.erase(0, sink.size() - kMaxErrorBytes);
    return true;
  }

  // Reads what a pipe holds: false when the call must end (a failed read,
  // the output bound).
  static bool readPipe(Call& call, bool is_out, int rounds) {
    UniqueFd& fd = is_out ? call.out : call.err;
    char buf[kReadChunk];
    for (int i = 0; i < rounds && fd.valid(); ++i) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n < 0) {
        call.result.end = ProcessEnd::kFailed;
        call.result.failed_step = ProcessStep::kRead;
        call.result.error_number = errno;
        return false;
      }
      if (n == 0) {
        fd.reset();
        continue;
      }
      try {
        if (!keep(call, is_out, buf, static_cast<std::size_t>(n))) {
          call.result.output_exceeded = true;
          return false;
        }
      } catch (const std::bad_alloc&) {
        outOfMemory(call.result);
        return false;
      }
    }
    return true;
  }

  // Ends running call `i`: what is left of its group is killed (the child
  // still unreaped, so the group id is its own), what the pipes already
  // hold is taken after a kill, the child is reaped and the result sent.
  void finish(std::size_t i, bool killed) {
    std::unique_ptr<Call> call = std::move(running_[i]);
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    ::kill(-call->pid, SIGKILL);
    if (killed) {
      ::kill(call->pid, SIGKILL);
      if (!call->result.output_exceeded && call->result.end != ProcessEnd::kOutOfMemory) {
        readPipe(*call, true, kDrainRounds);
        readPipe(*call, false, kDrainRounds);
      }
    }
    ProcessResult& r = call->result;
    int status = 0;
    const bool reaped = RetryEintr([&] { return ::waitpid(call->pid, &status, 0); }) == call->pid;
    all_running_->fetch_sub(1);
    if (r.end == ProcessEnd::kOutOfMemory) {
      // stays so: what was read is gone
    } else if (!reaped) {
      r.end = ProcessEnd::kFailed;
      r.failed_step = ProcessStep::kWait;
      r.error_number = errno;
    } else if (r.end != ProcessEnd::kFailed && WIFEXITED(status)) {
      r.end = ProcessEnd::kExited;
      r.exit_status = WEXITSTATUS(status);
    } else if (r.end != ProcessEnd::kFailed && WIFSIGNALED(status)) {
      r.end = ProcessEnd::kSignaled;
      r.term_signal = WTERMSIG(status);
    }
    if (r.err.size() > kMaxErrorBytes) r.err.erase(0, r.err.size() - kMaxErrorBytes);
    if (r.output_exceeded && !call->request.keep_head) std::string().swap(r.out);
    // The descriptors go before the answer: the caller may count them.
    call->out.reset();
    call->err.reset();
    call->pidfd.reset();
    retry_at_ = {};
    reply(*call);
  }

  void stopAll() {
    stopped_ = true;
    for (auto& call : queue_) endUnstarted(std::move(call), true);
    queue_.clear();
    for (auto& call : running_) {
      ::kill(-call->pid, SIGKILL);
      call->result.stopped = true;
    }
    while (!running_.empty()) finish(running_.size() - 1, true);
  }

  void pollOnce() {
    std::vector<pollfd> fds{
        {socket_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0}};
    Clock::time_point wake = Clock::time_point::max();
    for (const auto& call : running_) {
      for (const UniqueFd* fd : {&call->out, &call->err, &call->pidfd}) {
        fds.push_back(
            {fd->valid() && !(fd == &call->pidfd && call->exited) ? fd->get() : -1, POLLIN, 0});
      }
      wake = std::min(wake, call->deadline);
    }
    for (const auto& call : queue_) wake = std::min(wake, call->deadline);
    if (!queue_.empty() && running_.size() < budget_) wake = std::min(wake, retry_at_);
    if (::poll(fds.data(), fds.size(), PollTimeout(wake)) < 0) {
      if (errno == EINTR) return;
      const int error = errno;
      for (auto& call : running_) {
        call->result.end = ProcessEnd::kFailed;
        call->result.failed_step = ProcessStep::kPoll;
        call->result.error_number = error;
      }
      while (!running_.empty()) finish(running_.size() - 1, true);
      return;
    }
    if (fds[0].revents & POLLOUT) flush();
    // Calls first, so that the indexes still match; requests after.
    for (std::size_t i = running_.size(); i-- > 0;) {
      Call& call = *running_[i];
      const pollfd* mine = &fds[1 + 3 * i];
      bool good = true;
      if (mine[0].revents != 0) good = readPipe(call, true, kReadRounds);
      if (good && mine[1].revents != 0) good = readPipe(call, false, kReadRounds);
      if (mine[2].revents != 0) call.exited = true;
      if (!good) {
        finish(i, true);
      } else if (!call.out.valid() && !call.err.valid() && call.exited) {
        finish(i, false);
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) receive();
  }

  int socket_;
  std::atomic<std::int64_t>* all_running_;        // the children every helper of the set runs
  std::optional<Clock::time_point> short_since_;  // the first try of a shortage no call can relieve
  std::size_t budget_ = 1;
  std::string in_;
  std::string out_;
  std::size_t sent_ = 0;
  std::deque<std::unique_ptr<Call>> queue_;
  std::vector<std::unique_ptr<Call>> running_;
  Clock::time_point retry_at_{};
  bool stopped_ = false;
  bool peer_gone_ = false;
};

// One /proc/PID/stat line's parent and process group.
bool readStat(pid_t pid, pid_t* ppid, pid_t* pgrp) {
  UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buf[512];
  const ssize_t got = RetryEintr([&] { return ::read(fd.get(), buf, sizeof buf - 1); });
  if (got <= 0) return false;
  buf[got] = '\0';
  const char* paren = std::strrchr(buf, ')');
  char state = 0;
  long parent = 0, group = 0;
  if (paren == nullptr || std::sscanf(paren + 1, " %c %ld %ld", &state, &parent, &group) != 3)
    return false;
  *ppid = static_cast<pid_t>(parent);
  *pgrp = static_cast<pid_t>(group);
  return true;
}

}  // namespace

// The helper's loop over `socket`; never returns. `running` (shared by the
// set and all its helpers) counts the children they have started and not
// yet reaped.
[[noreturn]] static void serveCalls(int socket, std::atomic<std::int64_t>* running) {
  // The helper ignores the signals a terminal or a group kill sends: the
  // set that owns it decides when its calls stop.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) std::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // What a call's child leaves behind comes here, where a stop ends it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  Helper(socket, running).Serve();
}

const char* const kHelperEnv = "INSPECTOR_SPAWN_HELPER=1";

namespace {

// A process ProcessSet::Start made a helper: the environment entry, its
// socket and the count's memfd where Start put them.
bool startedAsHelper() {
  const char* value = std::getenv("INSPECTOR_SPAWN_HELPER");
  struct stat sock {
  }, count{};
  return value != nullptr && std::strcmp(value, "1") == 0 && ::fstat(kHelperSocketFd, &sock) == 0 &&
         S_ISSOCK(sock.st_mode) && ::fstat(kHelperCountFd, &count) == 0 && S_ISREG(count.st_mode) &&
         static_cast<std::size_t>(count.st_size) >= sizeof(std::atomic<std::int64_t>);
}

// Runs at static initialization of every program that links the runner,
// before main: a helper serves calls and never gets to main; any other
// process goes on unchanged.
const bool kServedAsHelper = [] {
  if (!startedAsHelper()) return false;
  ::unsetenv("INSPECTOR_SPAWN_HELPER");
  // Its name is the caller's, which Start passed as its argv[0].
  char name[17] = {};
  const UniqueFd cmdline(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (cmdline.valid() && ::read(cmdline.get(), name, sizeof name - 1) > 0) {
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
  }
  void* shared = ::mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED, kHelperCountFd, 0);
  if (shared == MAP_FAILED) _exit(127);
  ::close(kHelperCountFd);
  // The socket reaches no child: its end of file tells the set of the loss.
  ::fcntl(kHelperSocketFd, F_SETFD, FD_CLOEXEC);
  serveCalls(kHelperSocketFd, static_cast<std::atomic<std::int64_t>*>(shared));
}();

}  // namespace

bool KillStrays(const std::function<bool(pid_t, pid_t)>& doomed, std::chrono::nanoseconds grace) {
  const Clock::time_point until = Clock::now() + grace;
  const pid_t self = ::getpid();
  for (;;) {
    // No child at all (the common case once every call is reaped): nothing
    // to look for in /proc.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return true;
    bool left = false;
    if (DIR* dir = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        pid_t ppid = 0, pgrp = 0;
        if (pid <= 0 || *end != '\0' || !readStat(static_cast<pid_t>(pid), &ppid, &pgrp) ||
            ppid != self || !doomed(static_cast<pid_t>(pid), pgrp)) {
          continue;
        }
        // Not reaped yet, so neither id can have been reused.
        if (pgrp == pid) ::kill(static_cast<pid_t>(-pid), SIGKILL);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        int status = 0;
        if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == 0) left = true;
      }
      ::closedir(dir);
    }
    if (!left || Clock::now() >= until) return !left;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace platform::wire
