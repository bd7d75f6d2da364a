#pragma once
// Internal to the process runner: what travels between a ProcessSet and
// its helpers over their stream socket. Each message is a 32-bit length
// and that many bytes: 64-bit numbers and length-prefixed strings. A
// request names a call and what to run (id 0: stop); a reply carries the
// call's id and its whole result as values.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/fd.h"
#include "pkg/platform/process.h"

namespace platform::wire {

struct Request {
  std::uint64_t id = 0;
  std::int64_t deadline_ns = 0;    // steady clock (CLOCK_MONOTONIC), the same in every process
  std::uint64_t output_bound = 0;  // bytes of standard output the call may hold
  bool keep_head = false;          // past the bound: keep the first bytes (else none)
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the child's whole environment
};

// Writes a message; Read* take it apart, failing softly past its end.
class Message {
 public:
  Message() : text_(4, '\0') {}
  explicit Message(std::string_view body) : in_(body) {}

  void Put(std::uint64_t v) { text_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Put(std::string_view s) { Put(s.size()), text_.append(s); }
  void Put(const std::vector<std::string>& list) {
    Put(list.size());
    for (const std::string& s : list) Put(std::string_view(s));
  }
  std::string Done() && {
    const auto size = static_cast<std::uint32_t>(text_.size() - 4);
    std::memcpy(text_.data(), &size, 4);
    return std::move(text_);
  }

  std::uint64_t Int() {
    std::uint64_t v = 0;
    if (in_.size() < sizeof v) return ok_ = false, 0;
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return v;
  }
  std::string Str() {
    const std::uint64_t n = Int();
    if (n > in_.size()) return ok_ = false, std::string();
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  std::vector<std::string> Strs() {
    std::vector<std::string> list(std::min<std::uint64_t>(Int(), in_.size()));
    for (std::string& s : list) s = Str();
    return list;
  }
  bool OK() const { return ok_; }

 private:
  std::string text_;
  std::string_view in_;
  bool ok_ = true;
};

inline std::string EncodeRequest(const Request& r) {
  Message m;
  m.Put(r.id), m.Put(static_cast<std::uint64_t>(r.deadline_ns)), m.Put(r.output_bound),
      m.Put(std::uint64_t{r.keep_head});
  m.Put(r.argv), m.Put(r.env);
  return std::move(m).Done();
}

inline bool DecodeRequest(std::string_view body, Request* r) {
  Message m(body);
  r->id = m.Int();
  r->deadline_ns = static_cast<std::int64_t>(m.Int());
  r->output_bound = m.Int();
  r->keep_head = m.Int() != 0;
  r->argv = m.Strs();
  r->env = m.Strs();
  return m.OK();
}

// A notice the helper sends when a call's child has started: the call's id
// with this bit set, then the child's pid.
inline constexpr std::uint64_t kStartedBit = std::uint64_t{1} << 63;

inline std::string EncodeStarted(std::uint64_t id, pid_t pid) {
  Message m;
  m.Put(id | kStartedBit), m.Put(static_cast<std::uint64_t>(pid));
  return std::move(m).Done();
}

// The id first, so that a reader short of memory can still name the call.
inline std::string EncodeReply(std::uint64_t id, const ProcessResult& r) {
  Message m;
  m.Put(id), m.Put(static_cast<std::uint64_t>(r.end)),
      m.Put(static_cast<std::uint32_t>(r.exit_status));
  m.Put(static_cast<std::uint64_t>(r.term_signal)),
      m.Put(static_cast<std::uint64_t>(r.failed_step));
  m.Put(static_cast<std::uint64_t>(r.error_number));
  m.Put((r.deadline_exceeded ? 1u : 0u) | (r.output_exceeded ? 2u : 0u) | (r.stopped ? 4u : 0u));
  m.Put(std::string_view(r.out)), m.Put(std::string_view(r.err));
  return std::move(m).Done();
}

// What follows the id of a reply.
inline bool DecodeReply(std::string_view body, ProcessResult* r) {
  Message m(body);
  r->end = static_cast<ProcessEnd>(m.Int());
  r->exit_status = static_cast<int>(static_cast<std::uint32_t>(m.Int()));
  r->term_signal = static_cast<int>(m.Int());
  r->failed_step = static_cast<ProcessStep>(m.Int());
  r->error_number = static_cast<int>(m.Int());
  const std::uint64_t flags = m.Int();
  r->deadline_exceeded = (flags & 1u) != 0;
  r->output_exceeded = (flags & 2u) != 0;
  r->stopped = (flags & 4u) != 0;
  r->out = m.Str();
  r->err = m.Str();
  return m.OK();
}

// A pidfd of `pid`, readable once it has exited; invalid (errno set) when
// none could be had.
inline UniqueFd OpenPidFd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// poll's timeout for waking at `at`: whole milliseconds rounded up, 0 once
// it has passed, -1 (for ever) for time_point::max().
inline int PollTimeout(std::chrono::steady_clock::time_point at) {
  if (at == std::chrono::steady_clock::time_point::max()) return -1;
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(ms.count(), 0, INT_MAX));
}

// A start that failed for want of a process slot, memory or descriptors,
// which a call that ends may give back.
inline bool IsShortage(int err) {
  return err == EAGAIN || err == ENOMEM || err == EMFILE || err == ENFILE;
}

// How a ProcessSet starts a helper: this binary again (/proc/self/exe),
// its socket on descriptor kHelperSocketFd, the memory of the set's count
// of running children (a memfd) on kHelperCountFd, and kHelperEnv in its
// environment. The platform library serves calls in such a process before
// main runs (process_helper.cpp), so every program linking it, the tool
// and each test, can be its own helper; no argument makes one.
inline constexpr int kHelperSocketFd = 3;
inline constexpr int kHelperCountFd = 4;
extern const char* const kHelperEnv;

// Kills (with its group when it leads one) and reaps every child of this
// process that `doomed` (given its pid and process group) accepts, until
// none is left or `grace` passes; true when none is left.
bool KillStrays(const std::function<bool(pid_t, pid_t)>& doomed, std::chrono::nanoseconds grace);

}  // namespace platform::wire
