#pragma once
// The runner's checks that hold however its children are started: each
// runs once in process_test (started in-process) and once in
// process_helper_test (started by the spawn helpers), which cannot share a
// binary since the helpers are started for good before any test runs.

#include <signal.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/platform/process.h"
#include "tests/support/test_support.h"

namespace platform::shared_tests {

using namespace std::chrono_literals;

inline ProcessResult RunShell(const std::string& script, std::chrono::seconds timeout = 30s,
                              const std::vector<std::string>& env = {}) {
  return RunProcess({"sh", "-c", script}, env, Deadline::After(timeout));
}

// The value of the "Name:" line of /proc/<pid>/status text.
inline std::string StatusField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
  }
  return "";
}

// Output, exit status, signal and the error text of each way a program ends.
inline void ExpectOutputStatusAndErrors() {
  struct Case {
    std::string script;
    ProcessEnd end;
    int code;  // exit status or signal
    std::string error;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"printf out1; printf err1 >&2; printf out2", ProcessEnd::kExited, 0, "", "out1out2", "err1"},
      {"exit 0", ProcessEnd::kExited, 0, "", "", ""},
      {"echo partial; exit 3", ProcessEnd::kExited, 3, "exit status 3", "partial\n", ""},
      {"exit 255", ProcessEnd::kExited, 255, "exit status 255", "", ""},
      {"kill -TERM $$", ProcessEnd::kSignaled, SIGTERM, "signal: terminated", "", ""},
      {"kill -KILL $$", ProcessEnd::kSignaled, SIGKILL, "signal: killed", "", ""},
      {"cat", ProcessEnd::kExited, 0, "", "", ""},  // standard input is empty
      {"exec yes", ProcessEnd::kSignaled, SIGKILL, "output exceeds 16 MiB", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = RunShell(c.script);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(c.end == ProcessEnd::kExited ? r.exit_status : r.term_signal, c.code);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.deadline_exceeded);
  }
  ProcessResult missing = RunProcess({"inspector-no-such-program"}, {}, Deadline::After(30s));
  EXPECT_EQ(missing.end, ProcessEnd::kStartFailed);
  EXPECT_EQ(missing.error, "start inspector-no-such-program: No such file or directory");
}

// At the deadline the whole group is killed and the call returns, whatever
// holds the pipes; the sleepers write their pids to files in `dir`.
inline void ExpectDeadlineKillsTheWholeGroup(const std::filesystem::path& dir) {
  const auto pidfileOf = [&](std::size_t i) { return dir / ("pid" + std::to_string(i)); };
  struct Case {
    std::string name;
    std::string script;
    ProcessEnd end;
    std::string out;
    bool sleeper_escapes;  // left its process group: the kill cannot reach it
  };
  const Case cases[] = {
      {"child sleeps", "echo before; echo $$ > \"$PIDFILE\"; exec sleep 60",
       ProcessEnd::kSignaled, "before\n", false},
      {"child closed its pipes and sleeps",
       "exec >/dev/null 2>&1; echo $$ > \"$PIDFILE\"; exec sleep 60", ProcessEnd::kSignaled, "",
       false},
      {"child exited, grandchild holds the pipes",
       "sleep 60 & echo $! > \"$PIDFILE\"; echo hi", ProcessEnd::kExited, "hi\n", false},
      {"grandchild escaped the group and holds the pipes",
       "setsid sh -c 'echo $$ > \"$PIDFILE\"; exec sleep 60' & echo hi", ProcessEnd::kExited,
       "hi\n", true},
  };
  // The cases wait for their deadlines at the same time, each in its own thread.
  const std::size_t n = std::size(cases);
  std::vector<ProcessResult> results(n);
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < n; ++i) {
      runs.emplace_back([&, i] {
        results[i] = RunShell(cases[i].script, 2s, {"PIDFILE=" + pidfileOf(i).string()});
      });
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  for (std::size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    const ProcessResult& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.end, c.end);
    if (c.end == ProcessEnd::kSignaled) {
      EXPECT_EQ(r.term_signal, SIGKILL);
    }
    EXPECT_TRUE(r.deadline_exceeded);
    EXPECT_EQ(r.error, "deadline exceeded");
    EXPECT_EQ(r.out, c.out);

    pid_t sleeper = std::atoi(testsupport::ReadFile(pidfileOf(i)).c_str());
    ASSERT_GT(sleeper, 0) << "no pid recorded";
    if (c.sleeper_escapes) {
      EXPECT_FALSE(testsupport::ProcessEnded(sleeper));
      kill(sleeper, SIGKILL);
    } else {
      EXPECT_TRUE(testsupport::ProcessGone(sleeper)) << "pid " << sleeper << " survived the deadline";
    }
  }
}

// The child starts with every signal at its default and an empty mask,
// though the caller ignores SIGPIPE and blocks SIGUSR1, and leads its own
// process group. Sets *ppid to its parent's pid, which tells who started it.
inline void ExpectChildStartsCleanInItsOwnGroup(long* ppid) {
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  ProcessResult status = RunProcess({"cat", "/proc/self/status"}, {}, Deadline::After(30s));
  ProcessResult stat = RunProcess({"cat", "/proc/self/stat"}, {}, Deadline::After(30s));

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(status.Ok()) << status.error;
  // The C library's spawn leaves its own two reserved signals (32 and 33)
  // ignored and offers no way to reset them; every other signal must be at
  // its default, SIGPIPE included.
  const std::uint64_t reserved = (std::uint64_t{1} << 31) | (std::uint64_t{1} << 32);
  std::uint64_t ignored = std::stoull(StatusField(status.out, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & ~reserved, 0u) << std::hex << ignored;
  EXPECT_EQ(StatusField(status.out, "SigBlk"), "0000000000000000");

  ASSERT_TRUE(stat.Ok()) << stat.error;
  long pgrp = 0;
  testsupport::StatFields(stat.out, ppid, &pgrp);
  EXPECT_EQ(pgrp, std::atol(stat.out.c_str())) << "child does not lead its own group";
}

// The AddressSanitizer+UBSan build cannot check for leaked descriptors:
// UBSan's vptr check probes memory through a pipe it opens without
// close-on-exec, in whichever thread checks a dynamic type, and a spawn on
// another thread at that moment inherits it. The release and ThreadSanitizer
// builds check them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCheckForeignDescriptors = false;
#else
constexpr bool kCheckForeignDescriptors = true;
#endif

// Calls from `threads` threads at once each get their own output, and no
// child holds a pipe end leaked from another thread's call: each lists the
// descriptors its shell holds, and any entry beyond those of a call made
// alone is such a leak, which would make that call wait for the wrong
// process. The glob runs in the shell itself, so nothing it forks is listed.
inline void ExpectManyThreadsGetTheirOwnOutputAndNoForeignDescriptors(int threads) {
  const std::string script =
      "echo out-$1-$2; echo err-$1-$2 >&2;"
      " for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; done";
  auto run = [&script](int thread, int call) {
    return RunProcess({"sh", "-c", script, "sh", std::to_string(thread), std::to_string(call)}, {},
                      Deadline::After(120s));
  };
  ProcessResult baseline = run(0, 0);
  ASSERT_TRUE(baseline.Ok()) << baseline.error;
  const std::string baseline_fds = baseline.out.substr(baseline.out.find('\n') + 1);

  constexpr int kCalls = 4;
  std::latch start(threads);
  std::atomic<int> good{0};
  std::vector<std::string> failures(static_cast<std::size_t>(threads));
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int c = 0; c < kCalls; ++c) {
          ProcessResult r = run(t, c);
          const std::string want_out = fmt::format("out-{}-{}\n", t, c);
          const bool out_ok = kCheckForeignDescriptors ? r.out == want_out + baseline_fds
                                                       : r.out.starts_with(want_out);
          if (r.Ok() && out_ok &&
              r.err == fmt::format("err-{}-{}\n", t, c)) {
            ++good;
          } else if (failures[static_cast<std::size_t>(t)].empty()) {
            failures[static_cast<std::size_t>(t)] =
                fmt::format("thread {} call {}: error={:?} out={:?} err={:?}", t, c, r.error,
                            r.out, r.err);
          }
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(good.load(), threads * kCalls);
}

}  // namespace platform::shared_tests
