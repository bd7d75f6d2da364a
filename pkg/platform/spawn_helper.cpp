#include "pkg/platform/spawn_helper.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "pkg/platform/spawn.h"

namespace platform::helper {
namespace {

// ---- wire format: one SOCK_SEQPACKET message each ----

enum class Kind : std::uint32_t {
  kSpawn = 1,    // caller -> helper: header, then argc + envc NUL-ended strings
  kRelease = 2,  // caller -> helper: kill the group of `id`, reap the child
  kStarted = 4,  // helper -> caller: `pid`; read ends and a pidfd attached
  kFailed = 5,   // helper -> caller: `value` is the error number, `in_pipe` the step
  kReaped = 6,   // helper -> caller: `value` is the wait status
};

struct Header {
  Kind kind;
  std::int32_t value = 0;
  std::uint64_t id = 0;
  std::int64_t pid = 0;
  std::uint32_t argc = 0;
  std::uint32_t envc = 0;
  std::uint32_t in_pipe = 0;
  std::uint32_t pad = 0;
};

// Far above any command line the tool sends.
constexpr std::size_t kMaxMessage = 1 << 20;

constexpr std::size_t kPassed = 3;  // standard output, standard error, pidfd

// Sends one message, with the three descriptors of a start when given.
bool sendMessage(int sock, const Header& header, const std::string& body = {},
                 const int* fds = nullptr) {
  iovec iov[2] = {{const_cast<Header*>(&header), sizeof header},
                  {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(kPassed * sizeof(int))] = {};
  if (fds != nullptr) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(kPassed * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), fds, kPassed * sizeof(int));
  }
  return RetryEintr([&] { return ::sendmsg(sock, &msg, MSG_NOSIGNAL); }) >= 0;
}

// Splits `count` NUL-ended strings off the front of `data`.
bool takeStrings(std::string_view& data, std::uint32_t count, std::vector<std::string>* out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t nul = data.find('\0');
    if (nul == std::string_view::npos) return false;
    out->emplace_back(data.substr(0, nul));
    data.remove_prefix(nul + 1);
  }
  return true;
}

// ---- the helper process ----

class Helper {
 public:
  explicit Helper(int sock) : sock_(sock) {}

  [[noreturn]] void Run() {
    // The terminal's Ctrl-C reaches the helper too (it shares the caller's
    // process group); the caller decides what a signal means.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
    std::unique_ptr<char[]> buf(new char[kMaxMessage]);
    for (;;) {
      ssize_t got = RetryEintr([&] { return ::recv(sock_, buf.get(), kMaxMessage, 0); });
      if (got <= 0) finish();
      handle(std::string_view(buf.get(), static_cast<std::size_t>(got)));
    }
  }

 private:
  void handle(std::string_view message) {
    Header header{};
    if (message.size() < sizeof header) return;
    std::memcpy(&header, message.data(), sizeof header);
    message.remove_prefix(sizeof header);
    if (header.kind == Kind::kSpawn) spawn(header, message);
    if (header.kind == Kind::kRelease) release(header.id);
  }

  void spawn(const Header& request, std::string_view body) {
    Header reply{Kind::kFailed};
    reply.id = request.id;
    std::vector<std::string> argv, env;
    if (!takeStrings(body, request.argc, &argv) || !takeStrings(body, request.envc, &env) ||
        argv.empty()) {
      reply.value = EINVAL;
    }
    spawn::Pipe out, err;
    pid_t pid = -1;
    if (reply.value == 0) {
      bool in_pipe = false;
      reply.value = spawn::spawnWithPipes(argv, env, &out, &err, &pid, &in_pipe);
      reply.in_pipe = in_pipe;
    }
    if (reply.value != 0) {
      sendMessage(sock_, reply);
      return;
    }
    live_[request.id] = pid;
    out.write.reset();
    err.write.reset();
    // The caller watches the child through the pidfd; the child stays
    // unreaped here until the caller releases it, so the caller may kill
    // its group by id meanwhile.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    reply.kind = Kind::kStarted;
    reply.pid = pid;
    const int fds[kPassed] = {out.read.get(), err.read.get(), pidfd.get()};
    if (!pidfd.valid() || !sendMessage(sock_, reply, {}, fds)) {
      // The caller still waits for an answer: a failure, whichever step it
      // was (on a closed socket this send fails too, and nobody waits).
      const int error = errno;
      ::kill(-pid, SIGKILL);
      reply.kind = Kind::kFailed;
      reply.value = error;
      sendMessage(sock_, reply);
      release(request.id, false);
    }
  }

  // Kills what is left of the child's group while the child is unreaped
  // (so the group id cannot have been reused), then reaps it.
  void release(std::uint64_t id, bool reply = true) {
    auto it = live_.find(id);
    if (it == live_.end()) return;
    const pid_t pid = it->second;
    live_.erase(it);
    ::kill(-pid, SIGKILL);
    Header reaped{Kind::kReaped};
    reaped.id = id;
    int status = 0;
    if (RetryEintr([&] { return ::waitpid(pid, &status, 0); }) == pid) {
      reaped.value = status;
    } else {
      reaped.kind = Kind::kFailed;
      reaped.value = errno;
    }
    if (reply) sendMessage(sock_, reaped);
  }

  // The caller is gone (or the socket failed): nothing may outlive it.
  [[noreturn]] void finish() {
    for (const auto& [id, pid] : live_) ::kill(-pid, SIGKILL);
    for (const auto& [id, pid] : live_) {
      RetryEintr([pid = pid] { return ::waitpid(pid, nullptr, 0); });
    }
    ::_exit(0);
  }

  int sock_;
  std::unordered_map<std::uint64_t, pid_t> live_;
};

// ---- the caller's side ----

struct Call {
  std::condition_variable cv;
  bool replied = false;
  bool reaped = false;
  Started started;
  std::optional<int> status;
};

// The socket to the helper, a reader thread that hands each reply to the
// call waiting for it, and the calls in flight.
class Channel {
 public:
  bool Start() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(sv[0]);
      ::close(sv[1]);
      return false;
    }
    if (pid == 0) {
      // Only the socket and the standard streams stay open in the helper.
      int sock = sv[1];
      if (sock != 3) {
        sock = ::dup3(sv[1], 3, O_CLOEXEC);
        if (sock < 0) ::_exit(127);
      }
      ::close_range(4, ~0U, 0);
      Helper(sock).Run();
    }
    ::close(sv[1]);
    std::lock_guard lock(mu_);
    sock_ = UniqueFd(sv[0]);
    pid_ = pid;
    return true;
  }

  pid_t Pid() {
    std::lock_guard lock(mu_);
    return lost_ ? 0 : pid_;
  }

  Started Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::shared_ptr<Call> call = std::make_shared<Call>();
    Header request{Kind::kSpawn};
    {
      std::lock_guard lock(mu_);
      if (lost_ || pid_ == 0 || !ensureReader()) return gone();
      request.id = ++next_id_;
      calls_[request.id] = call;
    }
    std::string body;
    for (const std::string& a : argv) body.append(a).push_back('\0');
    for (const std::string& e : extra_env) body.append(e).push_back('\0');
    request.argc = static_cast<std::uint32_t>(argv.size());
    request.envc = static_cast<std::uint32_t>(extra_env.size());
    if (sizeof request + body.size() > kMaxMessage) {
      forget(request.id);
      Started too_long;
      too_long.error = E2BIG;
      return too_long;
    }
    bool sent;
    {
      // One sender at a time: a thousand threads blocked on a full socket
      // buffer would all be woken by every message the helper takes.
      std::lock_guard send_lock(send_mu_);
      sent = sendMessage(sock_.get(), request, body);
    }
    std::unique_lock lock(mu_);
    if (!sent) {
      calls_.erase(request.id);
      return gone();
    }
    call->cv.wait(lock, [&] { return call->replied; });
    if (call->started.error != 0) calls_.erase(request.id);
    return std::move(call->started);
  }

  std::optional<int> Release(std::uint64_t id) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(id);
      if (it == calls_.end()) return std::nullopt;
      call = it->second;
    }
    Send(Kind::kRelease, id);
    std::unique_lock lock(mu_);
    call->cv.wait(lock, [&] { return call->reaped; });
    calls_.erase(id);
    return call->status;
  }

  void Send(Kind kind, std::uint64_t id) {
    Header request{kind};
    request.id = id;
    if (Pid() == 0) return;
    std::lock_guard send_lock(send_mu_);
    sendMessage(sock_.get(), request);
  }

  // First step of a shutdown: end of file tells the helper to kill what it
  // still runs and exit; the reader wakes up from the shutdown. Returns the
  // helper's pid for Reap, 0 when there is none.
  pid_t Close() {
    pid_t pid;
    {
      std::lock_guard lock(mu_);
      pid = std::exchange(pid_, 0);
      lost_ = true;
    }
    if (pid != 0) ::shutdown(sock_.get(), SHUT_RDWR);
    return pid;
  }

  // Second step: reaps the helper, killing it once `until` has passed.
  static void Reap(pid_t pid, std::chrono::steady_clock::time_point until) {
    while (RetryEintr([&] { return ::waitpid(pid, nullptr, WNOHANG); }) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid, SIGKILL);
        RetryEintr([&] { return ::waitpid(pid, nullptr, 0); });
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  static Started gone() {
    Started s;
    s.error = EPIPE;
    return s;
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(mu_);
    calls_.erase(id);
  }

  // Starts the reader on first use, so it inherits the signal mask of the
  // running program rather than that of start-up. Holds mu_.
  bool ensureReader() {
    if (reader_started_) return true;
    try {
      std::thread([this] { read(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    reader_started_ = true;
    return true;
  }

  void read() {
    for (;;) {
      Header header{};
      iovec iov{&header, sizeof header};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(kPassed * sizeof(int))] = {};
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t got =
          RetryEintr([&] { return ::recvmsg(sock_.get(), &msg, MSG_CMSG_CLOEXEC); });
      if (got < static_cast<ssize_t>(sizeof header)) {
        if (got <= 0) break;
        continue;
      }
      UniqueFd fds[kPassed];
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n && i < kPassed; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds[i] = UniqueFd(fd);
        }
      }
      deliver(header, (msg.msg_flags & MSG_CTRUNC) != 0, fds);
    }
    std::lock_guard lock(mu_);
    lost_ = true;
    for (auto& [id, call] : calls_) {
      if (!call->replied) call->started.error = EPIPE;
      call->replied = call->reaped = true;
      call->cv.notify_all();
    }
  }

  void deliver(const Header& header, bool truncated, UniqueFd (&fds)[kPassed]) {
    std::unique_lock lock(mu_);
    auto it = calls_.find(header.id);
    if (it == calls_.end()) return;
    Call& call = *it->second;
    switch (header.kind) {
      case Kind::kStarted:
        call.started.id = header.id;
        call.started.pid = static_cast<pid_t>(header.pid);
        if (truncated || !fds[0].valid() || !fds[1].valid() || !fds[2].valid()) {
          // This process had no descriptors left for what came: the child
          // goes, and the call may try again.
          call.started.error = EMFILE;
          lock.unlock();
          ::kill(-call.started.pid, SIGKILL);
          Send(Kind::kRelease, header.id);
          lock.lock();
        } else {
          call.started.out = std::move(fds[0]);
          call.started.err = std::move(fds[1]);
          call.started.pidfd = std::move(fds[2]);
        }
        call.replied = true;
        break;
      case Kind::kFailed:
        if (call.replied) {  // the reaping failed
          call.reaped = true;
          break;
        }
        call.started.error = header.value;
        call.started.in_pipe = header.in_pipe != 0;
        call.replied = true;
        break;
      case Kind::kReaped:
        call.status = header.value;
        call.reaped = true;
        break;
      default:
        return;
    }
    call.cv.notify_all();
  }

  std::mutex mu_;
  std::mutex send_mu_;
  UniqueFd sock_;
  pid_t pid_ = 0;
  bool lost_ = false;
  bool reader_started_ = false;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Call>> calls_;
};

// Several helpers, so that starts run in parallel (each helper waits for
// its child to reach exec); calls are dealt out in turn, and a call's id
// names its helper in its low bits.
constexpr unsigned kMaxHelpers = 8;

class Pool {
 public:
  bool Start() {
    unsigned want = std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMaxHelpers);
    while (count_ < want && channels_[count_].Start()) ++count_;
    return count_ > 0;
  }

  bool Active() {
    for (unsigned i = 0; i < count_; ++i) {
      if (channels_[i].Pid() != 0) return true;
    }
    return false;
  }

  bool IsHelper(pid_t pid) {
    for (unsigned i = 0; i < count_; ++i) {
      if (pid != 0 && channels_[i].Pid() == pid) return true;
    }
    return false;
  }

  Started Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    Started started;
    started.error = EPIPE;
    if (count_ == 0) return started;
    const unsigned first = static_cast<unsigned>(next_.fetch_add(1) % count_);
    // A lost helper passes its turn to the next one.
    for (unsigned k = 0; k < count_ && started.error == EPIPE; ++k) {
      const unsigned i = (first + k) % count_;
      started = channels_[i].Spawn(argv, extra_env);
      started.id = started.id * kMaxHelpers + i;
    }
    return started;
  }

  Channel& Of(std::uint64_t id) { return channels_[id % kMaxHelpers]; }
  std::uint64_t Local(std::uint64_t id) { return id / kMaxHelpers; }

  void Shutdown() {
    pid_t pids[kMaxHelpers] = {};
    for (unsigned i = 0; i < count_; ++i) pids[i] = channels_[i].Close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (unsigned i = 0; i < count_; ++i) {
      if (pids[i] != 0) Channel::Reap(pids[i], until);
    }
  }

 private:
  Channel channels_[kMaxHelpers];
  unsigned count_ = 0;  // set before any other thread exists, then only read
  std::atomic<std::uint64_t> next_{0};
};

// Never destroyed: the reader threads run until the process exits.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

bool Start() { return pool().Start(); }
bool Active() { return pool().Active(); }
bool IsHelper(pid_t pid) { return pool().IsHelper(pid); }
Started Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  return pool().Spawn(argv, extra_env);
}
std::optional<int> Release(std::uint64_t id) { return pool().Of(id).Release(pool().Local(id)); }
void Shutdown() { pool().Shutdown(); }

}  // namespace platform::helper
