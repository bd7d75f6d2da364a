#pragma once
// Internal to the process runner: what travels between a ProcessSet and
// its helpers over their stream socket, each message a 32-bit length and
// that many bytes. A request names a call and what to run; a reply carries
// its whole result as values. Request id 0 asks the helper to stop.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/process.h"

namespace platform::wire {

struct Request {
  std::uint64_t id = 0;
  std::int64_t deadline_ns = 0;  // steady clock (CLOCK_MONOTONIC), shared by all processes
  std::string section_end;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the child's whole environment
};

class Writer {
 public:
  Writer() { text_.assign(4, '\0'); }
  void Int(std::uint64_t v) { text_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Str(std::string_view s) {
    Int(s.size());
    text_.append(s);
  }
  void Strs(const std::vector<std::string>& list) {
    Int(list.size());
    for (const std::string& s : list) Str(s);
  }
  // The message with its length in front.
  std::string Done() && {
    const auto size = static_cast<std::uint32_t>(text_.size() - 4);
    std::memcpy(text_.data(), &size, 4);
    return std::move(text_);
  }

 private:
  std::string text_;
};

// Reads back what Writer wrote; every read fails softly past the end.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  std::uint64_t Int() {
    std::uint64_t v = 0;
    if (text_.size() < sizeof v) return bad();
    std::memcpy(&v, text_.data(), sizeof v);
    text_.remove_prefix(sizeof v);
    return v;
  }
  std::string Str() {
    const std::uint64_t n = Int();
    if (n > text_.size()) return bad(), std::string();
    std::string s(text_.substr(0, n));
    text_.remove_prefix(n);
    return s;
  }
  std::vector<std::string> Strs() {
    std::vector<std::string> list;
    for (std::uint64_t n = Int(); n > 0 && ok_; --n) list.push_back(Str());
    return list;
  }
  bool OK() const { return ok_; }

 private:
  std::uint64_t bad() {
    ok_ = false;
    text_ = {};
    return 0;
  }
  std::string_view text_;
  bool ok_ = true;
};

inline std::string EncodeRequest(const Request& r) {
  Writer w;
  w.Int(r.id);
  w.Int(static_cast<std::uint64_t>(r.deadline_ns));
  w.Str(r.section_end);
  w.Strs(r.argv);
  w.Strs(r.env);
  return std::move(w).Done();
}

inline bool DecodeRequest(std::string_view text, Request* r) {
  Reader in(text);
  r->id = in.Int();
  r->deadline_ns = static_cast<std::int64_t>(in.Int());
  r->section_end = in.Str();
  r->argv = in.Strs();
  r->env = in.Strs();
  return in.OK();
}

// The result's values; the error text is made by the receiving side.
inline std::string EncodeReply(std::uint64_t id, const ProcessResult& r) {
  Writer w;
  w.Int(id);
  w.Int(static_cast<std::uint64_t>(r.end));
  w.Int(static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.exit_status)));
  w.Int(static_cast<std::uint64_t>(r.term_signal));
  w.Int(static_cast<std::uint64_t>(r.failed_step));
  w.Int(static_cast<std::uint64_t>(r.error_number));
  w.Int((r.deadline_exceeded ? 1u : 0u) | (r.output_exceeded ? 2u : 0u) | (r.stopped ? 4u : 0u));
  w.Str(r.out);
  w.Str(r.err);
  return std::move(w).Done();
}

// What follows the id of a reply (its first 8 bytes).
inline bool DecodeReply(std::string_view text, ProcessResult* r) {
  Reader in(text);
  r->end = static_cast<ProcessEnd>(in.Int());
  r->exit_status = static_cast<int>(static_cast<std::uint32_t>(in.Int()));
  r->term_signal = static_cast<int>(in.Int());
  r->failed_step = static_cast<ProcessStep>(in.Int());
  r->error_number = static_cast<int>(in.Int());
  const std::uint64_t flags = in.Int();
  r->deadline_exceeded = (flags & 1u) != 0;
  r->output_exceeded = (flags & 2u) != 0;
  r->stopped = (flags & 4u) != 0;
  r->out = in.Str();
  r->err = in.Str();
  return in.OK();
}

// The helper's loop over `socket` (its end of the pair); never returns.
[[noreturn]] void ServeCalls(int socket);

// Kills (with its group when it leads one) and reaps every child of this
// process that `owned` does not accept, until none is left or `grace`
// passes; true when none is left.
bool KillStrays(const std::function<bool(pid_t)>& owned, std::chrono::nanoseconds grace);

}  // namespace platform::wire
