// The process runner: every call runs in a ProcessSet's helpers, the path
// the command takes; each test makes its own set and ends it.
#include "pkg/platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The set the running test made.
const ProcessSet* current = nullptr;

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const Deadline& deadline) {
  return current->Run(argv, env, deadline);
}

ProcessResult RunShell(const std::string& script, std::chrono::seconds timeout = 30s,
                       const std::vector<std::string>& env = {}) {
  return RunProcess({"sh", "-c", script}, env, Deadline::After(timeout));
}

std::unique_ptr<ProcessSet> startSet(unsigned helpers = 2) {
  Result<std::unique_ptr<ProcessSet>> set = ProcessSet::Start(helpers);
  EXPECT_TRUE(set.OK()) << (set.OK() ? "" : set.error().message);
  return set.OK() ? std::move(set.value()) : nullptr;
}

// The parent of `pid`, 0 once it is gone.
pid_t parentOf(pid_t pid) {
  long ppid = 0, pgrp = 0;
  testsupport::StatFields(testsupport::ReadFile(fmt::format("/proc/{}/stat", pid)), &ppid, &pgrp);
  return static_cast<pid_t>(ppid);
}

std::size_t openDescriptorsOf(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid)))
    ++n;
  return n;
}

// The value of the "Name:" line of /proc/<pid>/status text.
std::string StatusField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
  }
  return "";
}

// Output, exit status, signal and the error text of each way a program ends.
void ExpectOutputStatusAndErrors() {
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
void ExpectDeadlineKillsTheWholeGroup(const std::filesystem::path& dir) {
  const auto pidfileOf = [&](std::size_t i) { return dir / ("pid" + std::to_string(i)); };
  struct Case {
    std::string name;
    std::string script;
    ProcessEnd end;
    std::string out;
    bool sleeper_escapes;  // left its process group: the kill cannot reach it
  };
  const Case cases[] = {
      {"child sleeps", "echo before; echo $$ > \"$PIDFILE\"; exec sleep 60", ProcessEnd::kSignaled,
       "before\n", false},
      {"child closed its pipes and sleeps",
       "exec >/dev/null 2>&1; echo $$ > \"$PIDFILE\"; exec sleep 60", ProcessEnd::kSignaled, "",
       false},
      {"child exited, grandchild holds the pipes", "sleep 60 & echo $! > \"$PIDFILE\"; echo hi",
       ProcessEnd::kExited, "hi\n", false},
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
      EXPECT_TRUE(testsupport::ProcessGone(sleeper))
          << "pid " << sleeper << " survived the deadline";
    }
  }
}

// The child starts with every signal at its default and an empty mask,
// though the caller ignores SIGPIPE and blocks SIGUSR1, and leads its own
// process group. Sets *ppid to its parent's pid, which tells who started it.
void ExpectChildStartsCleanInItsOwnGroup(long* ppid) {
  struct sigaction ignore {
  }, old_pipe{};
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

  ASSERT_TRUE(status.OK()) << status.error;
  // The C library's spawn leaves its own two reserved signals (32 and 33)
  // ignored and offers no way to reset them; every other signal must be at
  // its default, SIGPIPE included.
  const std::uint64_t reserved = (std::uint64_t{1} << 31) | (std::uint64_t{1} << 32);
  std::uint64_t ignored = std::stoull(StatusField(status.out, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & ~reserved, 0u) << std::hex << ignored;
  EXPECT_EQ(StatusField(status.out, "SigBlk"), "0000000000000000");

  ASSERT_TRUE(stat.OK()) << stat.error;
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
void ExpectManyThreadsGetTheirOwnOutputAndNoForeignDescriptors(int threads) {
  const std::string script =
      "echo out-$1-$2; echo err-$1-$2 >&2;"
      " for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; done";
  auto run = [&script](int thread, int call) {
    return RunProcess({"sh", "-c", script, "sh", std::to_string(thread), std::to_string(call)}, {},
                      Deadline::After(120s));
  };
  ProcessResult baseline = run(0, 0);
  ASSERT_TRUE(baseline.OK()) << baseline.error;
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
          if (r.OK() && out_ok && r.err == fmt::format("err-{}-{}\n", t, c)) {
            ++good;
          } else if (failures[static_cast<std::size_t>(t)].empty()) {
            failures[static_cast<std::size_t>(t)] = fmt::format(
                "thread {} call {}: error={:?} out={:?} err={:?}", t, c, r.error, r.out, r.err);
          }
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(good.load(), threads * kCalls);
}

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.OK()) << tmp_.error();
    dir_ = tmp_.path();
    Use();
  }
  void TearDown() override {
    current = nullptr;
    set_.reset();
    // Every helper was reaped and every call's child by its helper.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // Replaces the test's set by a new one (made under other limits, say).
  void Use(unsigned helpers = 2) {
    current = nullptr;
    set_.reset();
    set_ = startSet(helpers);
    ASSERT_NE(set_, nullptr);
    current = set_.get();
  }

  testsupport::TempDir tmp_{"process_test"};
  fs::path dir_;
  std::unique_ptr<ProcessSet> set_;
};

TEST_F(ProcessTest, CapturesStdoutAndStderrSeparately) {
  ProcessResult r = RunShell("printf out1; printf err1 >&2; printf out2; printf err2 >&2");
  EXPECT_EQ(r.out, "out1out2");
  EXPECT_EQ(r.err, "err1err2");
  EXPECT_EQ(r.end, ProcessEnd::kExited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(r.deadline_exceeded);
  EXPECT_TRUE(r.OK()) << r.error;
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard error fills first: a runner reading stdout to its end before
  // touching stderr would block the child forever. Of standard error only
  // the last part is kept, but all of it must have been read.
  ProcessResult r = RunShell(
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 4000000 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(r.OK()) << r.error;
  EXPECT_EQ(r.err.size(), kMaxErrorBytes);
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
}

TEST_F(ProcessTest, StdinIsEmptyEvenWhenCallersStdinStaysOpen) {
  // Put a pipe that never ends on our own stdin; an inheriting child would
  // wait on it until the deadline.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  dup2(fds[0], STDIN_FILENO);
  ProcessResult r = RunProcess({"cat"}, {}, Deadline::After(5s));
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(r.OK()) << r.error;
  EXPECT_FALSE(r.deadline_exceeded);
  EXPECT_EQ(r.out, "");
}

TEST_F(ProcessTest, ReportsExitStatusAndSignal) { ExpectOutputStatusAndErrors(); }

TEST_F(ProcessTest, DeadlineKillsTheWholeGroupAndReturns) {
  ExpectDeadlineKillsTheWholeGroup(dir_);
}

TEST_F(ProcessTest, DeadlineAlreadyPassedStartsNothing) {
  fs::path marker = dir_ / "started";
  ProcessResult r = RunProcess({"touch", marker.string()}, {}, Deadline::After(-1s));
  EXPECT_EQ(r.end, ProcessEnd::kNotStarted);
  EXPECT_EQ(r.error, "deadline exceeded");
  EXPECT_FALSE(r.deadline_exceeded);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, StartFailureIsAnErrorValue) {
  fs::path not_executable = dir_ / "script";
  std::ofstream(not_executable) << "#!/bin/sh\necho ran\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"inspector-no-such-program", "start inspector-no-such-program: No such file or directory"},
      {not_executable.string(), "start " + not_executable.string() + ": Permission denied"},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunProcess({c.program}, {}, Deadline::After(30s));
    EXPECT_EQ(r.end, ProcessEnd::kStartFailed);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProcessTest, ExtraEnvironmentReachesOnlyTheChild) {
  // Set after the helpers started: the child gets the environment of the call.
  ASSERT_EQ(setenv("INSPECTOR_PROC_REPLACED", "parent", 1), 0);
  ASSERT_EQ(setenv("INSPECTOR_PROC_INHERITED", "inherited", 1), 0);
  unsetenv("INSPECTOR_PROC_ADDED");
  ProcessResult r = RunShell(
      "printf '%s|%s|%s|' \"$INSPECTOR_PROC_ADDED\" \"$INSPECTOR_PROC_REPLACED\" \"$INSPECTOR_PROC_INHERITED\";"
      " env | grep -c '^INSPECTOR_PROC_REPLACED='",
      30s, {"INSPECTOR_PROC_ADDED=child value", "INSPECTOR_PROC_REPLACED=child"});
  unsetenv("INSPECTOR_PROC_INHERITED");
  EXPECT_TRUE(r.OK()) << r.error;
  EXPECT_EQ(r.out, "child value|child|inherited|1\n");
  EXPECT_EQ(getenv("INSPECTOR_PROC_ADDED"), nullptr);
  EXPECT_STREQ(getenv("INSPECTOR_PROC_REPLACED"), "parent");
  unsetenv("INSPECTOR_PROC_REPLACED");
}

TEST_F(ProcessTest, ChildGetsDefaultSignalsEmptyMaskAndItsOwnGroup) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "needs /proc to inspect the child";
  long ppid = 0;
  ExpectChildStartsCleanInItsOwnGroup(&ppid);
  // Started by a helper, a child of this process.
  const std::vector<pid_t> helpers = set_->HelperPids();
  EXPECT_NE(std::find(helpers.begin(), helpers.end(), ppid), helpers.end()) << ppid;
  EXPECT_EQ(parentOf(static_cast<pid_t>(ppid)), getpid());
}

TEST_F(ProcessTest, ManyThreadsEachGetTheirOwnOutputAndNoForeignDescriptors) {
  ExpectManyThreadsGetTheirOwnOutputAndNoForeignDescriptors(100);
}

TEST_F(ProcessTest, OutputIsBoundedAndEndlessOutputStopsTheCall) {
  const std::string pidfile = (dir_ / "pid").string();
  struct Case {
    std::string name;
    std::string script;
    std::chrono::seconds timeout;
    std::string error;
    std::size_t out_size;
    std::size_t err_size;
    std::string err_end;  // what standard error must end with
  };
  const std::string sleeper = "sleep 60 & echo $! > " + pidfile + "; ";
  const Case cases[] = {
      {"stdout exactly at the limit", "head -c 16777216 /dev/zero", 30s, "", kMaxOutputBytes, 0,
       ""},
      {"one byte more", sleeper + "head -c 16777217 /dev/zero; wait", 30s, "output exceeds 16 MiB",
       0, 0, ""},
      {"endless stdout", sleeper + "exec yes", 30s, "output exceeds 16 MiB", 0, 0, ""},
      {"stderr keeps its last part", "head -c 1000000 /dev/zero | tr '\\0' a >&2; echo END >&2",
       30s, "", 0, kMaxErrorBytes, "aEND\n"},
      {"endless stderr", sleeper + "yes >&2", 2s, "deadline exceeded", 0, kMaxErrorBytes, "y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pidfile);
    auto start = Clock::now();
    ProcessResult r = RunShell(c.script, c.timeout);
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output_exceeded, c.error.starts_with("output"));
    EXPECT_EQ(r.out.size(), c.out_size);
    EXPECT_LE(r.err.size(), c.err_size);
    if (!c.err_end.empty()) {
      EXPECT_EQ(r.err.size(), c.err_size);
      EXPECT_TRUE(r.err.ends_with(c.err_end));
    }
    if (fs::exists(pidfile)) {
      pid_t pid = std::atoi(testsupport::ReadFile(pidfile).c_str());
      EXPECT_TRUE(testsupport::ProcessGone(pid)) << "pid " << pid << " outlived its call";
    }
  }
}

TEST_F(ProcessTest, WhatTheGroupLeftBehindEndsWithTheCall) {
  // The program exits at once and its background job holds no pipe: the
  // call returns without waiting, and the job does not outlive it.
  const std::string pidfile = (dir_ / "pid").string();
  auto start = Clock::now();
  ProcessResult r =
      RunShell("sleep 60 </dev/null >/dev/null 2>&1 & echo $! > " + pidfile + "; echo done");
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE(r.OK()) << r.error;
  EXPECT_EQ(r.out, "done\n");
  pid_t pid = std::atoi(testsupport::ReadFile(pidfile).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testsupport::ProcessGone(pid)) << "pid " << pid << " outlived its call";
}

// Sets the soft open-files limit for one test and puts it back after.
class LowFileLimit {
 public:
  explicit LowFileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit low = saved_;
    low.rlim_cur = std::min(soft, saved_.rlim_max);
    ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool OK() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

TEST_F(ProcessTest, FewDescriptorsMakeCallsWaitInsteadOfFail) {
  // 128 descriptors leave room for far fewer than 60 calls at once; each
  // call must still run, after a running one ends.
  LowFileLimit limit(128);
  ASSERT_TRUE(limit.OK());
  Use();  // its helpers inherit the limit
  constexpr int kThreads = 60;
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&errors, t] {
        ProcessResult r = RunShell("sleep 0.2; echo ok", 60s);
        if (!r.OK() || r.out != "ok\n") errors[t] = r.error.empty() ? r.out : r.error;
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "call " << t;
}

TEST_F(ProcessTest, ACallShortOfDescriptorsWaitsWhileACallRunsAndFailsAtOnceWhenNoneDoes) {
  // The helper's own limit drops below what a start needs, outside the
  // runner's count.
  Use(1);
  const pid_t helper = set_->HelperPids().at(0);
  ASSERT_TRUE(RunShell("true").OK());  // the helper has settled
  struct rlimit saved {};
  ASSERT_EQ(prlimit(helper, RLIMIT_NOFILE, nullptr, &saved), 0);
  const auto lower = [&](std::size_t spare) {
    struct rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(openDescriptorsOf(helper) + spare, saved.rlim_cur);
    return prlimit(helper, RLIMIT_NOFILE, &low, nullptr) == 0;
  };

  // A call runs; the limit leaves less than a start needs beside it (two
  // pipes and a pidfd): a second call waits for the running one's
  // descriptors, then runs.
  const fs::path pidfile = dir_ / "first";
  ProcessResult first;
  std::jthread caller([&] {
    first = RunShell("echo $$ > \"$PIDFILE\"; sleep 1; echo first", 30s,
                     {"PIDFILE=" + pidfile.string()});
  });
  ASSERT_GT(testsupport::WaitForPid(pidfile, 30s), 0);
  ASSERT_TRUE(lower(2));
  ProcessResult second = RunShell("echo second", 30s);
  caller.join();
  EXPECT_EQ(first.out, "first\n") << first.error;
  EXPECT_EQ(second.out, "second\n") << second.error;

  // No room with nothing running: the call fails well before its deadline,
  // as the workstation's limit.
  ASSERT_TRUE(lower(1));
  const auto start = Clock::now();
  ProcessResult starved = RunShell("echo ran", 5s);
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(starved.end, ProcessEnd::kStartFailed);
  EXPECT_EQ(starved.error_number, EMFILE);
  EXPECT_EQ(starved.error,
            "cannot start sh: Too many open files (this process's open-files limit)");
  // Until the shortage is taken, later calls fail the same way untried.
  ASSERT_EQ(prlimit(helper, RLIMIT_NOFILE, &saved, nullptr), 0);
  EXPECT_EQ(RunProcess({"true"}, {}, Deadline::After(30s)).error,
            "cannot start true: Too many open files (this process's open-files limit)");
  const std::optional<Error> taken = set_->TakeLocalShortage();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->message, starved.error);
  EXPECT_FALSE(set_->TakeLocalShortage().has_value());
  ProcessResult after = RunShell("echo ran", 30s);
  EXPECT_EQ(after.out, "ran\n") << after.error;
}

// ---- the stop, a lost helper, a start that fails half-way ----

TEST_F(ProcessTest, StopEndsEveryCallAndWhatTheyLeftBehind) {
  fs::create_directory(dir_ / "bin");
  // An ssh that shrugs off the hangup sshpass's exit causes, and SIGTERM.
  std::ofstream(dir_ / "bin/ssh")
      << "#!/bin/sh\ntrap '' HUP TERM\necho $$ > \"$PIDDIR/ssh\"\nexec sleep 60\n";
  fs::permissions(dir_ / "bin/ssh", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {
      "PATH=" + (dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
      "PIDDIR=" + dir_.string(), "SSHPASS=secret"};

  // sshpass runs ssh in a session of its own: the deadline's group kill
  // cannot reach it, and it is re-parented to the helper when sshpass dies.
  ProcessResult via_sshpass =
      RunProcess({"sshpass", "-e", "ssh", "ops@h1", "true"}, env, Deadline::After(2s));
  EXPECT_EQ(via_sshpass.error, "deadline exceeded");
  const pid_t ssh = testsupport::WaitForPid(dir_ / "ssh", 5s);
  ASSERT_GT(ssh, 0) << "the ssh stand-in did not start";
  const std::vector<pid_t> helpers = set_->HelperPids();
  EXPECT_NE(std::find(helpers.begin(), helpers.end(), parentOf(ssh)), helpers.end())
      << "escaped ssh was not re-parented to its helper";

  // A grandchild that left the session and holds no pipe: its call ends at once.
  ProcessResult detached = RunProcess(
      {"sh", "-c",
       "setsid sh -c 'echo $$ > \"$PIDDIR/setsid\"; exec sleep 60' </dev/null >/dev/null 2>&1 &"
       " until [ -s \"$PIDDIR/setsid\" ]; do sleep 0.05; done"},
      env, Deadline::After(30s));
  EXPECT_TRUE(detached.OK()) << detached.error;
  const pid_t setsid_child = testsupport::WaitForPid(dir_ / "setsid", 5s);
  ASSERT_GT(setsid_child, 0);

  // A call running on another thread when the stop comes keeps what it read.
  ProcessResult running;
  std::jthread caller([&] {
    running = RunProcess({"sh", "-c", "echo started; echo $$ > \"$PIDDIR/running\"; exec sleep 60"},
                         env, Deadline::After(60s));
  });
  const pid_t running_child = testsupport::WaitForPid(dir_ / "running", 5s);
  ASSERT_GT(running_child, 0);

  const auto start = Clock::now();
  EXPECT_TRUE(set_->Stop(5s));
  caller.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(running.end, ProcessEnd::kSignaled);
  EXPECT_EQ(running.term_signal, SIGKILL);
  EXPECT_TRUE(running.stopped);
  EXPECT_EQ(running.error, "interrupted");
  EXPECT_EQ(running.out, "started\n");
  for (pid_t pid : {ssh, setsid_child, running_child}) {
    EXPECT_TRUE(testsupport::ProcessGone(pid)) << "pid " << pid << " outlived the stop";
  }
  // After the stop nothing starts any more.
  ProcessResult late = RunShell("echo ran");
  EXPECT_EQ(late.end, ProcessEnd::kNotStarted);
  EXPECT_TRUE(late.stopped);
  EXPECT_EQ(late.error, "interrupted");
}

TEST_F(ProcessTest, StopsRacingStartsLeaveNothingBehind) {
  // Calls start and end on many threads while the stop comes, round after
  // round: each ends as a plain call or as stopped, and nothing is left.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Use();
    std::atomic<int> odd{0};
    {
      std::vector<std::jthread> callers;
      for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&] {
          for (;;) {
            ProcessResult r = RunShell("echo x", 30s);
            if (r.stopped) break;
            if (!r.OK() || r.out != "x\n") ++odd;
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
      EXPECT_TRUE(set_->Stop(5s));
    }
    EXPECT_EQ(odd.load(), 0);
    current = nullptr;
    set_.reset();
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  Use();
}

TEST_F(ProcessTest, AHelperThatDiesFailsItsCallsAndTheOthersServe) {
  const fs::path pidfile = dir_ / "pid";
  ProcessResult lost;
  std::jthread caller([&] {
    lost = RunShell("echo $$ > \"$PIDFILE\"; exec sleep 60", 60s, {"PIDFILE=" + pidfile.string()});
  });
  const pid_t sleeper = testsupport::WaitForPid(pidfile, 30s);
  ASSERT_GT(sleeper, 0);
  const pid_t helper = parentOf(sleeper);
  ASSERT_EQ(kill(helper, SIGKILL), 0);
  caller.join();
  EXPECT_EQ(lost.end, ProcessEnd::kFailed);
  EXPECT_EQ(lost.error, "spawn helper lost");
  for (int i = 0; i < 4; ++i) {
    ProcessResult r = RunShell("echo ok");
    EXPECT_TRUE(r.OK()) << r.error;
    EXPECT_EQ(r.out, "ok\n");
  }
  // The orphan came to this process, whose stop ends it.
  EXPECT_TRUE(set_->Stop(5s));
  EXPECT_TRUE(testsupport::ProcessGone(sleeper));
}

TEST_F(ProcessTest, AHelperThatHangsWithoutDyingFailsItsCallSoonAfterTheDeadline) {
  Use(1);
  const fs::path pidfile = dir_ / "pid";
  std::atomic<bool> returned{false};
  ProcessResult hung;
  std::jthread caller([&] {
    hung = RunShell("echo $$ > \"$PIDFILE\"; exec sleep 60", 1s, {"PIDFILE=" + pidfile.string()});
    returned = true;
  });
  const pid_t sleeper = testsupport::WaitForPid(pidfile, 30s);
  ASSERT_GT(sleeper, 0);
  const pid_t helper = parentOf(sleeper);
  ASSERT_EQ(kill(helper, SIGSTOP), 0);  // alive, its socket open, answering nothing
  const auto stopped = Clock::now();
  while (!returned && Clock::now() - stopped < 40s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(returned) << "the call waited on for a helper that never answers";
  kill(helper, SIGKILL);  // ends the wait, had it gone on
  caller.join();
  EXPECT_EQ(hung.end, ProcessEnd::kFailed);
  EXPECT_EQ(hung.error, "spawn helper lost");
  // The helper's child comes to this process once the helper is gone.
  for (auto since = Clock::now(); Clock::now() - since < 5s; std::this_thread::sleep_for(20ms)) {
    kill(sleeper, SIGKILL);
    if (waitpid(sleeper, nullptr, WNOHANG) == sleeper) break;
  }
  EXPECT_TRUE(set_->Stop(5s));
}

// One loop beginning calls by the thousand while a helper is stopped: the
// requests that helper's socket cannot take wait in the set, the other
// helper's calls answer, and the stopped one's end soon after the deadline.
TEST_F(ProcessTest, AStoppedHelperHoldsUpNoCallOfTheOthers) {
  Use(2);
  const pid_t stopped = set_->HelperPids().at(0);
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  // Each request carries the environment: a few thousand of them are more
  // than a socket's buffer holds.
  const std::vector<std::string> padding = {"PADDING=" + std::string(4096, 'x')};
  std::atomic<bool> done{false};
  std::size_t ok = 0, lost = 0, other = 0;
  std::jthread loop([&] {
    const Deadline deadline = Deadline::After(2s);
    std::set<ProcessSet::CallId> open;
    for (int i = 0; i < 2000; ++i) open.insert(set_->Begin({"true"}, padding, deadline));
    while (!open.empty()) {
      for (ProcessSet::Ended& e : set_->Poll(Clock::now() + 1s)) {
        if (open.erase(e.id) == 0) continue;
        (e.result.OK() ? ok : e.result.error == "spawn helper lost" ? lost : other)++;
      }
    }
    done = true;
  });
  const auto start = Clock::now();
  while (!done && Clock::now() - start < 40s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(done) << "the loop was held up by the stopped helper";
  kill(stopped, SIGKILL);  // ends the wait, had it gone on
  loop.join();
  EXPECT_GT(ok, 0u);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(ok + lost + other, 2000u);
}

// The sweep after a lost helper ends what that helper started, and no other
// child of this process.
TEST_F(ProcessTest, TheSweepAfterALostHelperSparesOtherChildren) {
  const pid_t other = fork();
  if (other == 0) {
    execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(other, 0);
  const fs::path pidfile = dir_ / "pid";
  std::jthread caller([&] {
    RunShell("echo $$ > \"$PIDFILE\"; exec sleep 60", 60s, {"PIDFILE=" + pidfile.string()});
  });
  const pid_t sleeper = testsupport::WaitForPid(pidfile, 30s);
  ASSERT_GT(sleeper, 0);
  ASSERT_EQ(kill(parentOf(sleeper), SIGKILL), 0);
  caller.join();
  EXPECT_TRUE(set_->Stop(5s));
  EXPECT_TRUE(testsupport::ProcessGone(sleeper));
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "a child the set never started was killed";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

TEST_F(ProcessTest, AStartThatFailsHalfWayLeavesNoDescriptorInTheHelper) {
  Use(1);
  ASSERT_TRUE(RunShell("true").OK());  // the helper has settled
  // A start that fails after its pipes were made leaves none of them open.
  const pid_t helper = set_->HelperPids().at(0);
  const std::size_t before = openDescriptorsOf(helper);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(RunProcess({"inspector-no-such-program"}, {}, Deadline::After(30s)).end,
              ProcessEnd::kStartFailed);
  }
  EXPECT_EQ(openDescriptorsOf(helper), before);
  ProcessResult empty = RunProcess({}, {}, Deadline::After(30s));
  EXPECT_EQ(empty.end, ProcessEnd::kStartFailed);
  EXPECT_EQ(empty.error, "start : empty argument list");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(RaiseOpenFileLimit, LiftsTheSoftLimitToTheHardOne) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64)
    GTEST_SKIP() << "hard limit on open files too low to lower the soft one";
  struct rlimit lowered = before;
  lowered.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  RaiseOpenFileLimit();
  struct rlimit after {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace platform
