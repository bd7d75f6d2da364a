// The calling side of the process runner: the helpers' sockets, one reader
// thread per helper handing each reply to the call that waits for it, and
// the stop.

#include "pkg/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "pkg/platform/errno_text.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/process_wire.h"

extern char** environ;

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kMaxHelpers = 16;
// How long past its deadline a call waits for its helper's answer before
// taking the helper for lost (the helper kills at the deadline itself).
constexpr auto kAnswerGrace = 10s;

// "killed" for SIGKILL, "terminated" for SIGTERM; sigdescr_np is thread-safe.
std::string signalText(int sig) {
  const char* descr = sigdescr_np(sig);
  if (descr == nullptr || *descr == '\0') return fmt::format("signal {}", sig);
  std::string text(descr);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Which of the workstation's limits a start short of `err` met (see
// wire::IsShortage), from this process's limits, which the helpers inherit.
// The process limit binds no process of the root user.
std::string shortageCause(int err) {
  struct rlimit lim {};
  switch (err) {
    case EAGAIN:
      return ::getuid() != 0 && getrlimit(RLIMIT_NPROC, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                 ? "this user's process limit"
                 : "this workstation's process limit";
    case ENOMEM:
      return getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                 ? "this process's address-space limit"
                 : "this workstation's memory";
    case EMFILE:
      return "this process's open-files limit";
    default:
      return "this workstation's open-files limit";
  }
}

// "start PROGRAM: REASON", or for a shortage "cannot start PROGRAM: REASON
// (the limit it met)".
std::string startFailureText(std::string_view program, int err, std::string_view step) {
  if (wire::IsShortage(err)) {
    return fmt::format("cannot start {}: {} ({})", program, ErrnoText(err), shortageCause(err));
  }
  return fmt::format("start {}: {}{}", program, step, ErrnoText(err));
}

// A call that could not start for want of a process slot, memory or
// descriptors while no call of the set ran to give one back.
bool startedShort(const ProcessResult& r) {
  return r.end == ProcessEnd::kStartFailed && wire::IsShortage(r.error_number);
}

// The error text of a result, from its values; empty for a clean exit.
std::string errorText(const ProcessResult& r, const std::string& program, std::size_t bound) {
  switch (r.end) {
    case ProcessEnd::kOutOfMemory:
      return "out of memory";
    case ProcessEnd::kStartFailed:
      if (r.failed_step == ProcessStep::kArguments)
        return fmt::format("start {}: empty argument list", program);
      return startFailureText(program, r.error_number,
                              r.failed_step == ProcessStep::kPipe ? "pipe: " : "");
    case ProcessEnd::kFailed:
      switch (r.failed_step) {
        case ProcessStep::kPoll:
          return "poll: " + ErrnoText(r.error_number);
        case ProcessStep::kRead:
          return "read: " + ErrnoText(r.error_number);
        case ProcessStep::kWait:
          return "wait: " + ErrnoText(r.error_number);
        default:
          return "spawn helper lost";
      }
    default:
      break;
  }
  if (r.output_exceeded) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    return bound % kMiB == 0 ? fmt::format("output exceeds {} MiB", bound / kMiB)
                             : fmt::format("output exceeds {} bytes", bound);
  }
  if (r.stopped) return "interrupted";
  if (r.end == ProcessEnd::kNotStarted || r.deadline_exceeded) return "deadline exceeded";
  if (r.end == ProcessEnd::kExited && r.exit_status != 0)
    return fmt::format("exit status {}", r.exit_status);
  if (r.end == ProcessEnd::kSignaled) return "signal: " + signalText(r.term_signal);
  return "";
}

Clock::time_point answerBy(const Deadline& deadline) {
  const Clock::time_point at = deadline.At();
  return at > Clock::time_point::max() - kAnswerGrace ? Clock::time_point::max()
                                                      : at + kAnswerGrace;
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment now with `extra` added, each replacing an
// inherited entry of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view name = envName(*entry);
    if (std::none_of(extra.begin(), extra.end(),
                     [name](const std::string& e) { return envName(e) == name; })) {
      env.emplace_back(*entry);
    }
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Reads exactly `size` bytes; false at end of file or on an error.
bool readFull(int fd, char* buf, std::size_t size) {
  while (size > 0) {
    const ssize_t n = RetryEintr([&] { return ::recv(fd, buf, size, 0); });
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sendFull(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n =
        RetryEintr([&] { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); });
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Starts a helper (process_wire.h): this binary again with `socket` and
// `count` as its descriptors 3 and 4, /dev/null as its standard streams,
// nothing else open, leading a process group of its own (a kill aimed at
// the caller's group leaves it to see its socket close and end its calls,
// whose children lead groups of their own and would outlive it). Returns
// 0 or the error number.
int startHelper(int socket, int count, pid_t* pid) {
  // Above the target descriptors, so that no move lands on its own source.
  const UniqueFd sock(::fcntl(socket, F_DUPFD_CLOEXEC, 10));
  const UniqueFd mem(::fcntl(count, F_DUPFD_CLOEXEC, 10));
  if (!sock.valid() || !mem.valid()) return errno;
  std::vector<std::string> env = childEnvironment({wire::kHelperEnv});
  std::vector<char*> env_ptrs;
  for (std::string& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  // Named as this process (exec'd through /proc/self/exe it would be
  // "exe"): tools that tell the tool's processes by name find it.
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  char* argv[] = {name, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = 0;
  for (int step : {
           posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0),
           posix_spawn_file_actions_adddup2(&actions, 0, 1),
           posix_spawn_file_actions_adddup2(&actions, 0, 2),
           posix_spawn_file_actions_adddup2(&actions, sock.get(), wire::kHelperSocketFd),
           posix_spawn_file_actions_adddup2(&actions, mem.get(), wire::kHelperCountFd),
           posix_spawn_file_actions_addclosefrom_np(&actions, wire::kHelperCountFd + 1),
           posix_spawnattr_setpgroup(&attr, 0),
           posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP),
       }) {
    if (rc == 0) rc = step;
  }
  if (rc == 0) rc = posix_spawn(pid, "/proc/self/exe", &actions, &attr, argv, env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

// A call waiting for its reply; lives on the caller's stack.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ProcessResult result;
};

// One helper as this side sees it.
struct HelperLink {
  pid_t pid = -1;
  UniqueFd socket;
  std::mutex write_mu;  // one request at a time on the socket
  std::mutex mu;        // guards pending and alive
  std::unordered_map<std::uint64_t, Pending*> pending;
  // The children it reported started and has not answered for yet, by
  // call: what a sweep after its loss kills.
  std::unordered_map<std::uint64_t, pid_t> children;
  bool alive = true;
  std::thread reader;
};

struct ProcessSet::State {
  std::vector<std::unique_ptr<HelperLink>> helpers;
  // The children the helpers run, counted by them in memory they share.
  std::atomic<std::int64_t>* running = nullptr;
  // The first start that found the workstation short with nothing to wait
  // for, since the last TakeLocalShortage; later calls fail as it did.
  std::mutex shortage_mu;
  std::optional<ProcessResult> shortage;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<unsigned> next_helper{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> lost{false};     // a helper went away before the set ended it
  std::atomic<bool> closing{false};  // the set is ending its helpers
  std::mutex close_mu;
  // Calls between their request and their result, for Stop to wait on.
  std::mutex flight_mu;
  std::condition_variable flight_cv;
  std::size_t in_flight = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (running != nullptr) ::munmap(running, sizeof *running);
  }

  std::optional<ProcessResult> Shortage() {
    std::lock_guard lock(shortage_mu);
    return shortage;
  }
  void NoteShortage(const ProcessResult& r) {
    std::lock_guard lock(shortage_mu);
    if (!shortage) shortage = r;
  }

  void Landed() {
    std::lock_guard lock(flight_mu);
    --in_flight;
    flight_cv.notify_all();
  }

  // Hands `result` to pending call `id` of `h`, unless it gave up waiting.
  void Deliver(HelperLink& h, std::uint64_t id, ProcessResult result) {
    Pending* p = nullptr;
    {
      std::lock_guard lock(h.mu);
      auto it = h.pending.find(id);
      if (it == h.pending.end()) return;
      p = it->second;
      h.pending.erase(it);
    }
    {
      std::lock_guard lock(p->mu);
      p->result = std::move(result);
      p->done = true;
      p->cv.notify_one();  // under the lock: the caller cannot return before it is released
    }
    Landed();
  }

  // The reader of one helper: every reply to its call; at end of file the
  // helper is lost and its pending calls fail.
  void Read(HelperLink& h) {
    const int fd = h.socket.get();
    for (;;) {
      std::uint32_t size = 0;
      std::uint64_t id = 0;
      if (!readFull(fd, reinterpret_cast<char*>(&size), sizeof size) || size < sizeof id ||
          !readFull(fd, reinterpret_cast<char*>(&id), sizeof id)) {
        break;
      }
      size -= sizeof id;
      if ((id & wire::kStartedBit) != 0) {
        std::uint64_t pid = 0;
        if (size != sizeof pid || !readFull(fd, reinterpret_cast<char*>(&pid), sizeof pid)) break;
        std::lock_guard lock(h.mu);
        try {
          h.children[id & ~wire::kStartedBit] = static_cast<pid_t>(pid);
        } catch (const std::bad_alloc&) {
          // Unrecorded, it is not swept after a loss; its helper still kills it.
        }
        continue;
      }
      ProcessResult result;
      bool read = false;
      try {
        std::string body(size, '\0');
        if (!readFull(fd, body.data(), size)) break;
        read = true;
        if (!wire::DecodeReply(body, &result)) continue;
      } catch (const std::bad_alloc&) {
        // No room for the answer: it is passed over (what is left of it
        // read off the socket), and its call ends as out of memory.
        char skip[4096];
        for (std::size_t n; !read && size > 0; size -= static_cast<std::uint32_t>(n)) {
          n = std::min<std::size_t>(size, sizeof skip);
          if (!readFull(fd, skip, n)) break;
        }
        result = ProcessResult{};
        result.end = ProcessEnd::kOutOfMemory;
      }
      {
        std::lock_guard lock(h.mu);
        h.children.erase(id);  // reaped by its helper
      }
      Deliver(h, id, std::move(result));
    }
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(h.mu);
      if (!closing.load()) lost.store(true);
      h.alive = false;
      for (const auto& entry : h.pending) ids.push_back(entry.first);
    }
    ProcessResult gone;
    gone.end = ProcessEnd::kFailed;
    gone.failed_step = ProcessStep::kHelper;
    for (std::uint64_t id : ids) Deliver(h, id, gone);
  }
};

ProcessSet::ProcessSet(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<ProcessSet>> ProcessSet::Start(unsigned helpers) {
  // One per CPU: a helper spends most of a start waiting for its child to
  // exec, and the starts come in waves (every node's next probe at once).
  if (helpers == 0) helpers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxHelpers);
  // Orphans of a lost helper come here, unreaped, where Stop finds them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  auto state = std::make_unique<State>();
  static_assert(std::atomic<std::int64_t>::is_always_lock_free, "shared between processes");
  // The count lives in a memfd that every helper maps too.
  const UniqueFd count(static_cast<int>(::memfd_create("spawn-helper-count", MFD_CLOEXEC)));
  if (!count.valid() || ::ftruncate(count.get(), sizeof *state->running) != 0) {
    return Error{startFailureText("spawn helper", errno, "")};
  }
  void* shared =
      ::mmap(nullptr, sizeof *state->running, PROT_READ | PROT_WRITE, MAP_SHARED, count.get(), 0);
  if (shared == MAP_FAILED) return Error{startFailureText("spawn helper", errno, "")};
  state->running = new (shared) std::atomic<std::int64_t>(0);
  int error = 0;
  for (unsigned i = 0; i < helpers; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      error = errno;
      break;
    }
    pid_t pid = -1;
    error = startHelper(pair[1], count.get(), &pid);
    ::close(pair[1]);
    if (error != 0) {
      ::close(pair[0]);
      break;
    }
    auto link = std::make_unique<HelperLink>();
    link->pid = pid;
    link->socket = UniqueFd(pair[0]);
    state->helpers.push_back(std::move(link));
  }
  // The readers take no signal: those are for the caller to handle.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  for (std::size_t i = 0; i < state->helpers.size();) {
    HelperLink& link = *state->helpers[i];
    try {
      link.reader = std::thread([s = state.get(), h = &link] { s->Read(*h); });
      ++i;
    } catch (const std::system_error& e) {
      // No thread for its reader (a process or memory limit): the last
      // helper, which runs nothing yet, ends, and its slot may serve.
      error = e.code().value();
      const pid_t last = state->helpers.back()->pid;
      ::kill(last, SIGKILL);
      RetryEintr([&] { return ::waitpid(last, nullptr, 0); });
      state->helpers.pop_back();
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (state->helpers.empty()) return Error{startFailureText("spawn helper", error, "")};
  return std::unique_ptr<ProcessSet>(new ProcessSet(std::move(state)));
}

ProcessSet::~ProcessSet() { Close(); }

void ProcessSet::Close() const {
  State& s = *state_;
  std::lock_guard once(s.close_mu);
  if (s.closing.load()) return;
  Stop(1s);
  // The helpers end when their socket closes; one not gone a second after
  // the close is killed.
  s.closing.store(true);
  for (auto& h : s.helpers) ::shutdown(h->socket.get(), SHUT_RDWR);
  const Clock::time_point until = Clock::now() + 1s;
  for (auto& h : s.helpers) {
    if (h->reader.joinable()) h->reader.join();
    // Its pidfd turns readable when it exits; one that cannot be watched
    // is killed at once.
    const UniqueFd pidfd = wire::OpenPidFd(h->pid);
    pollfd exited{pidfd.get(), POLLIN, 0};
    const int ms = wire::PollTimeout(until);
    if (!pidfd.valid() || RetryEintr([&] { return ::poll(&exited, 1, ms); }) <= 0)
      ::kill(h->pid, SIGKILL);
    int status = 0;
    RetryEintr([&] { return ::waitpid(h->pid, &status, 0); });
  }
}

ProcessResult ProcessSet::Run(const std::vector<std::string>& argv,
                              const std::vector<std::string>& extra_env, const Deadline& deadline,
                              std::size_t output_bound, PastBound past_bound) const {
  ProcessResult result;
  State& s = *state_;
  try {
    if (argv.empty()) {
      result.end = ProcessEnd::kStartFailed;
      result.failed_step = ProcessStep::kArguments;
    } else if (deadline.Expired() || s.stopping.load()) {
      result.stopped = s.stopping.load();
    } else if (std::optional<ProcessResult> short_before = s.Shortage()) {
      result.end = ProcessEnd::kStartFailed;
      result.failed_step = short_before->failed_step;
      result.error_number = short_before->error_number;
    } else {
      wire::Request request{
          s.next_id.fetch_add(1),
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.At().time_since_epoch())
              .count(),
          output_bound,
          past_bound == PastBound::kHead,
          argv,
          childEnvironment(extra_env)};
      const std::string message = wire::EncodeRequest(request);
      result.end = ProcessEnd::kFailed;
      result.failed_step = ProcessStep::kHelper;
      Pending pending;
      const std::size_t n = s.helpers.size();
      const unsigned first = s.next_helper.fetch_add(1);
      for (std::size_t k = 0; k < n; ++k) {
        HelperLink& h = *s.helpers[(first + k) % n];
        {
          std::lock_guard lock(h.mu);
          if (!h.alive) continue;
          h.pending.emplace(request.id, &pending);
        }
        {
          std::lock_guard lock(s.flight_mu);
          ++s.in_flight;
        }
        bool sent = false;
        {
          std::lock_guard lock(h.write_mu);
          sent = sendFull(h.socket.get(), message);
        }
        std::unique_lock wait(pending.mu);
        if (sent) pending.cv.wait_until(wait, answerBy(deadline), [&] { return pending.done; });
        if (!pending.done) {
          // Taken back, unless the reader has it already and is about to answer.
          std::unique_lock lock(h.mu);
          if (h.pending.erase(request.id) == 1) {
            lock.unlock();
            s.Landed();
            if (!sent) continue;  // the next helper
            break;                // no answer: the helper counts as lost
          }
          lock.unlock();
          pending.cv.wait(wait, [&] { return pending.done; });
        }
        if (!sent) {  // the answer is the helper's loss: the next helper
          pending.done = false;
          continue;
        }
        result = std::move(pending.result);
        break;
      }
    }
    result.error = errorText(result, argv.empty() ? std::string() : argv[0], output_bound);
    if (startedShort(result)) s.NoteShortage(result);
  } catch (const std::bad_alloc&) {
    result = ProcessResult{};
    result.end = ProcessEnd::kOutOfMemory;
    result.error = "out of memory";  // fits the short-string buffer: allocates nothing
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    result = ProcessResult{};
    result.end = ProcessEnd::kFailed;
    result.failed_step = ProcessStep::kHelper;
    result.error = fmt::format("run process: {}", e.what());
  }
  return result;
}

bool ProcessSet::Stop(std::chrono::nanoseconds grace) const {
  State& s = *state_;
  const Clock::time_point until = Clock::now() + grace;
  s.stopping.store(true);
  const std::string stop = wire::EncodeRequest(wire::Request{});
  for (auto& h : s.helpers) {
    std::lock_guard lock(h->write_mu);
    sendFull(h->socket.get(), stop);
  }
  bool done = false;
  {
    std::unique_lock lock(s.flight_mu);
    done = s.flight_cv.wait_until(lock, until, [&] { return s.in_flight == 0; });
  }
  // What a lost helper left behind came to this process (a subreaper):
  // the children it reported, and their groups, go; nothing else.
  if (!s.lost.load()) return done;
  std::vector<pid_t> orphans;
  for (auto& h : s.helpers) {
    std::lock_guard lock(h->mu);
    if (h->alive) continue;
    for (const auto& entry : h->children) orphans.push_back(entry.second);
  }
  const auto orphaned = [&orphans](pid_t pid, pid_t pgrp) {
    return std::any_of(orphans.begin(), orphans.end(),
                       [&](pid_t child) { return child == pid || child == pgrp; });
  };
  const auto left = std::max<std::chrono::nanoseconds>(until - Clock::now(), 100ms);
  return wire::KillStrays(orphaned, left) && done;
}

std::optional<Error> ProcessSet::TakeLocalShortage() const {
  State& s = *state_;
  std::lock_guard lock(s.shortage_mu);
  std::optional<ProcessResult> taken;
  taken.swap(s.shortage);
  if (!taken) return std::nullopt;
  return Error{taken->error};
}

std::vector<pid_t> ProcessSet::HelperPids() const {
  std::vector<pid_t> pids;
  for (const auto& h : state_->helpers) pids.push_back(h->pid);
  return pids;
}

void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace platform
