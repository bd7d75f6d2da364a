// The calling side of the process runner: the helpers' sockets, read by
// whichever thread polls (the collection's loop, or one caller of Run for
// all), and the stop.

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

// A call between its request and its reply.
struct CallState {
  std::size_t helper = 0;
  Clock::time_point answer_by;
  std::string program;
  std::size_t bound = 0;
};

// One helper as this side sees it, with the reply being read off its
// socket: the 12 bytes of its header (length and id), then its body.
struct HelperLink {
  pid_t pid = -1;
  UniqueFd socket;
  bool alive = true;
  std::string head;
  std::string body;
  // Requests not yet taken by its socket: sent as it takes them, so that
  // a helper that stops reading holds up no one but its own calls.
  std::string out;
  std::size_t body_left = 0;
  bool skipping = false;  // no memory for this body: read past it
  // The children it reported started and has not answered for yet, by
  // call: what a sweep after its loss kills.
  std::unordered_map<std::uint64_t, pid_t> children;
};

constexpr std::size_t kHeadBytes = sizeof(std::uint32_t) + sizeof(std::uint64_t);

struct ProcessSet::State {
  std::vector<std::unique_ptr<HelperLink>> helpers;
  // The children the helpers run, counted by them in memory they share.
  std::atomic<std::int64_t>* running = nullptr;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<unsigned> next_helper{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> closing{false};  // the set is ending its helpers
  std::mutex close_mu;

  // Guards everything below; never held across a poll or a send.
  std::mutex mu;
  std::unordered_map<std::uint64_t, CallState> calls;
  std::vector<Ended> ready;  // ended at Begin, for the next Poll
  bool lost = false;         // a helper went away before the set ended it
  // The first start that found the workstation short with nothing to wait
  // for, since the last TakeLocalShortage; later calls fail as it did.
  std::optional<ProcessResult> shortage;
  std::condition_variable drained;  // calls turned empty (for Stop)

  // Run: the thread polling for every caller, and what it took for the others.
  std::mutex run_mu;
  std::condition_variable run_cv;
  bool polling = false;
  std::unordered_map<std::uint64_t, ProcessResult> finished;

  // What one read off a socket takes, for the one thread polling (on the
  // heap: a caller's thread may have a small stack).
  static constexpr std::size_t kInboxBytes = std::size_t{64} << 10;
  std::unique_ptr<char[]> inbox = std::make_unique<char[]>(kInboxBytes);

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (running != nullptr) ::munmap(running, sizeof *running);
  }

  // Gives `result` its error text and notes a shortage it met; under mu.
  void Settle(ProcessResult& result, const std::string& program, std::size_t bound) {
    result.error = errorText(result, program, bound);
    if (startedShort(result) && !shortage) shortage = result;
  }

  // Ends call `id` with `result` (its error text made here); under mu.
  void End(std::uint64_t id, ProcessResult result, std::vector<Ended>& out) {
    const auto it = calls.find(id);
    if (it == calls.end()) return;  // given up on already
    Settle(result, it->second.program, it->second.bound);
    calls.erase(it);
    if (calls.empty()) drained.notify_all();
    out.push_back({id, std::move(result)});
  }

  // A helper gone: its calls fail ("spawn helper lost"); under mu.
  void Lose(std::size_t index, std::vector<Ended>& out) {
    HelperLink& h = *helpers[index];
    if (!h.alive) return;
    h.alive = false;
    if (!closing.load()) lost = true;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, call] : calls) {
      if (call.helper == index) ids.push_back(id);
    }
    ProcessResult gone;
    gone.end = ProcessEnd::kFailed;
    gone.failed_step = ProcessStep::kHelper;
    for (std::uint64_t id : ids) End(id, gone, out);
  }

  // Sends what the socket of helper `index` takes of its queued requests
  // now; false when the socket is broken. Under mu.
  bool Flush(std::size_t index) {
    HelperLink& h = *helpers[index];
    std::size_t sent = 0;
    while (sent < h.out.size()) {
      const ssize_t n = RetryEintr([&] {
        return ::send(h.socket.get(), h.out.data() + sent, h.out.size() - sent,
                      MSG_DONTWAIT | MSG_NOSIGNAL);
      });
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    h.out.erase(0, sent);
    return true;
  }

  // The helper for the next call, from `first` on: the first one alive
  // that holds no unsent request, else the one alive that holds least;
  // helpers.size() when none is alive. Under mu.
  std::size_t Pick(std::size_t first) const {
    std::size_t best = helpers.size();
    for (std::size_t k = 0; k < helpers.size(); ++k) {
      const std::size_t i = (first + k) % helpers.size();
      if (!helpers[i]->alive) continue;
      if (helpers[i]->out.empty()) return i;
      if (best == helpers.size() || helpers[i]->out.size() < helpers[best]->out.size()) best = i;
    }
    return best;
  }

  // One whole message of helper `index`; under mu.
  void Take(std::size_t index, std::uint64_t id, std::vector<Ended>& out) {
    HelperLink& h = *helpers[index];
    if ((id & wire::kStartedBit) != 0) {
      std::uint64_t pid = 0;
      if (h.body.size() == sizeof pid) {
        std::memcpy(&pid, h.body.data(), sizeof pid);
        h.children[id & ~wire::kStartedBit] = static_cast<pid_t>(pid);
      }
      return;
    }
    h.children.erase(id);  // reaped by its helper
    ProcessResult result;
    if (h.skipping) {
      result.end = ProcessEnd::kOutOfMemory;
    } else {
      try {
        if (!wire::DecodeReply(h.body, &result)) return;
      } catch (const std::bad_alloc&) {
        result = ProcessResult{};
        result.end = ProcessEnd::kOutOfMemory;
      }
    }
    End(id, std::move(result), out);
  }

  // Feeds bytes read off helper `index`'s socket; under mu. False when
  // they break the framing (the helper is then lost).
  bool Feed(std::size_t index, std::string_view in, std::vector<Ended>& out) {
    HelperLink& h = *helpers[index];
    while (!in.empty()) {
      if (h.head.size() < kHeadBytes) {
        const std::size_t n = std::min(kHeadBytes - h.head.size(), in.size());
        h.head.append(in.substr(0, n));
        in.remove_prefix(n);
        if (h.head.size() < kHeadBytes) break;
        std::uint32_t size = 0;
        std::memcpy(&size, h.head.data(), sizeof size);
        if (size < sizeof(std::uint64_t)) return false;
        h.body_left = size - sizeof(std::uint64_t);
        h.body.clear();
        h.skipping = false;
        try {
          h.body.reserve(h.body_left);
        } catch (const std::bad_alloc&) {
          // No room for the answer: it is read past, and its call ends as
          // out of memory.
          h.skipping = true;
        }
      }
      const std::size_t n = std::min(h.body_left, in.size());
      if (!h.skipping) h.body.append(in.substr(0, n));
      in.remove_prefix(n);
      h.body_left -= n;
      if (h.body_left > 0) break;
      std::uint64_t id = 0;
      std::memcpy(&id, h.head.data() + sizeof(std::uint32_t), sizeof id);
      Take(index, id, out);
      h.head.clear();
      h.body = std::string();  // an answer's memory goes back at once
    }
    return true;
  }

  // Registers and sends call `id`; a result when it ended at once.
  std::optional<ProcessResult> Start(std::uint64_t id, const std::vector<std::string>& argv,
                                     const std::vector<std::string>& extra_env,
                                     const Deadline& deadline, std::size_t output_bound,
                                     PastBound past_bound);

  // Waits for helper messages until one call ends or `until` passes;
  // the calls that ended. One thread at a time.
  std::vector<Ended> Wait(Clock::time_point until);
};

std::optional<ProcessResult> ProcessSet::State::Start(std::uint64_t id,
                                                      const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& extra_env,
                                                      const Deadline& deadline,
                                                      std::size_t output_bound,
                                                      PastBound past_bound) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  ProcessResult result;
  try {
    if (argv.empty()) {
      result.end = ProcessEnd::kStartFailed;
      result.failed_step = ProcessStep::kArguments;
    } else if (deadline.Expired() || stopping.load()) {
      result.stopped = stopping.load();
    } else if (std::optional<ProcessResult> short_before = [&] {
                 std::lock_guard lock(mu);
                 return shortage;
               }()) {
      result.end = ProcessEnd::kStartFailed;
      result.failed_step = short_before->failed_step;
      result.error_number = short_before->error_number;
    } else {
      const std::string message = wire::EncodeRequest(wire::Request{
          id,
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.At().time_since_epoch())
              .count(),
          output_bound, past_bound == PastBound::kHead, argv, childEnvironment(extra_env)});
      const unsigned first = next_helper.fetch_add(1);
      std::lock_guard lock(mu);
      for (std::size_t index; (index = Pick(first)) < helpers.size();) {
        calls.emplace(id, CallState{index, answerBy(deadline), program, output_bound});
        helpers[index]->out.append(message);
        if (Flush(index)) return std::nullopt;
        // A broken socket: the helper is gone, and the call tries the next.
        calls.erase(id);
        Lose(index, ready);
      }
      result.end = ProcessEnd::kFailed;
      result.failed_step = ProcessStep::kHelper;
    }
    std::lock_guard lock(mu);
    Settle(result, program, output_bound);
  } catch (const std::bad_alloc&) {
    {
      std::lock_guard lock(mu);
      calls.erase(id);  // had it been registered
    }
    result = ProcessResult{};
    result.end = ProcessEnd::kOutOfMemory;
    result.error = "out of memory";  // fits the short-string buffer: allocates nothing
  }
  return result;
}

std::vector<ProcessSet::Ended> ProcessSet::State::Wait(Clock::time_point until) {
  std::vector<Ended> out;
  std::unique_lock lock(mu);
  out.swap(ready);
  std::vector<pollfd> fds;
  std::vector<std::size_t> which;
  while (out.empty() && !calls.empty()) {
    Clock::time_point wake = until;
    for (const auto& [id, call] : calls) wake = std::min(wake, call.answer_by);
    fds.clear();
    which.clear();
    for (std::size_t i = 0; i < helpers.size(); ++i) {
      if (!helpers[i]->alive) continue;
      fds.push_back({helpers[i]->socket.get(),
                     static_cast<short>(POLLIN | (helpers[i]->out.empty() ? 0 : POLLOUT)), 0});
      which.push_back(i);
    }
    lock.unlock();
    const int ready_fds = RetryEintr([&] {
      return ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wire::PollTimeout(wake));
    });
    lock.lock();
    for (std::size_t k = 0; ready_fds > 0 && k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const std::size_t index = which[k];
      if ((fds[k].revents & POLLOUT) != 0 && helpers[index]->alive && !Flush(index)) {
        Lose(index, out);
        continue;
      }
      // A few reads at a time, so that one helper's long answer does not
      // hold back the others'.
      char* const buf = inbox.get();
      for (int reads = 0; reads < 16 && helpers[index]->alive; ++reads) {
        lock.unlock();
        const ssize_t got = RetryEintr(
            [&] { return ::recv(helpers[index]->socket.get(), buf, kInboxBytes, MSG_DONTWAIT); });
        const int err = errno;
        lock.lock();
        if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) break;
        if (got <= 0 || !Feed(index, std::string_view(buf, static_cast<std::size_t>(got)), out)) {
          Lose(index, out);
          break;
        }
        if (static_cast<std::size_t>(got) < kInboxBytes) break;
      }
    }
    // A call its helper did not answer well past the deadline: the helper
    // is hung (the helper kills at the deadline itself).
    const Clock::time_point now = Clock::now();
    std::vector<std::uint64_t> overdue;
    for (const auto& [id, call] : calls) {
      if (call.answer_by <= now) overdue.push_back(id);
    }
    ProcessResult hung;
    hung.end = ProcessEnd::kFailed;
    hung.failed_step = ProcessStep::kHelper;
    for (std::uint64_t id : overdue) End(id, hung, out);
    if (now >= until) break;
  }
  return out;
}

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

ProcessSet::CallId ProcessSet::Begin(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& extra_env,
                                     const Deadline& deadline, std::size_t output_bound,
                                     PastBound past_bound) const {
  State& s = *state_;
  const CallId id = s.next_id.fetch_add(1);
  if (std::optional<ProcessResult> now =
          s.Start(id, argv, extra_env, deadline, output_bound, past_bound)) {
    std::lock_guard lock(s.mu);
    try {
      s.ready.push_back({id, std::move(*now)});
    } catch (const std::bad_alloc&) {
      // Not even room to say so: the call is lost to its caller, who
      // still sees the set short of memory in the calls that follow.
    }
  }
  return id;
}

std::vector<ProcessSet::Ended> ProcessSet::Poll(std::chrono::steady_clock::time_point until) const {
  return state_->Wait(until);
}

ProcessResult ProcessSet::Run(const std::vector<std::string>& argv,
                              const std::vector<std::string>& extra_env, const Deadline& deadline,
                              std::size_t output_bound, PastBound past_bound) const {
  State& s = *state_;
  const CallId id = s.next_id.fetch_add(1);
  if (std::optional<ProcessResult> now =
          s.Start(id, argv, extra_env, deadline, output_bound, past_bound)) {
    return std::move(*now);
  }
  // One caller at a time polls for all and hands the others their results.
  std::unique_lock lock(s.run_mu);
  for (;;) {
    if (const auto it = s.finished.find(id); it != s.finished.end()) {
      ProcessResult result = std::move(it->second);
      s.finished.erase(it);
      return result;
    }
    if (s.polling) {
      s.run_cv.wait(lock);
      continue;
    }
    s.polling = true;
    lock.unlock();
    std::vector<Ended> ended = s.Wait(Clock::now() + 1s);
    lock.lock();
    s.polling = false;
    for (Ended& e : ended) {
      try {
        s.finished.insert_or_assign(e.id, std::move(e.result));
      } catch (const std::bad_alloc&) {
        ProcessResult oom;
        oom.end = ProcessEnd::kOutOfMemory;
        oom.error = "out of memory";
        if (e.id == id) return oom;
      }
    }
    s.run_cv.notify_all();
  }
}

bool ProcessSet::Stop(std::chrono::nanoseconds grace) const {
  State& s = *state_;
  const Clock::time_point until = Clock::now() + grace;
  s.stopping.store(true);
  const std::string stop = wire::EncodeRequest(wire::Request{});
  {
    std::lock_guard lock(s.mu);
    for (std::size_t i = 0; i < s.helpers.size(); ++i) {
      if (!s.helpers[i]->alive) continue;
      s.helpers[i]->out.append(stop);
      s.Flush(i);  // a broken one is found lost by the next poll
    }
  }
  // The replies come to whichever thread polls: the collection's loop, or
  // a caller of Run.
  std::vector<pid_t> orphans;
  bool done = false;
  {
    std::unique_lock lock(s.mu);
    done = s.drained.wait_until(lock, until, [&] { return s.calls.empty(); });
    // What a lost helper left behind came to this process (a subreaper):
    // the children it reported, and their groups, go; nothing else.
    if (!s.lost) return done;
    for (auto& h : s.helpers) {
      if (h->alive) continue;
      for (const auto& entry : h->children) orphans.push_back(entry.second);
    }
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
  std::lock_guard lock(s.mu);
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
