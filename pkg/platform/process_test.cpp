#include "pkg/platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include <latch>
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

ProcessResult runShell(const std::string& script, std::chrono::seconds timeout = 30s,
                       const std::vector<std::string>& env = {}) {
  return RunProcess({"sh", "-c", script}, env, Deadline::After(timeout));
}

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok()) << tmp_.error();
    dir_ = tmp_.path();
  }
  void TearDown() override {
    // Every call must have reaped its child: none is left to collect.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  testsupport::TempDir tmp_{"process_test"};
  fs::path dir_;
};

TEST_F(ProcessTest, CapturesStdoutAndStderrSeparately) {
  ProcessResult r = runShell("printf out1; printf err1 >&2; printf out2; printf err2 >&2");
  EXPECT_EQ(r.out, "out1out2");
  EXPECT_EQ(r.err, "err1err2");
  EXPECT_EQ(r.end, ProcessEnd::kExited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(r.deadline_exceeded);
  EXPECT_TRUE(r.Ok()) << r.error;
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard error fills first: a runner reading stdout to its end before
  // touching stderr would block the child forever. Of standard error only
  // the last part is kept, but all of it must have been read.
  ProcessResult r = runShell(
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 4000000 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(r.Ok()) << r.error;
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
  EXPECT_TRUE(r.Ok()) << r.error;
  EXPECT_FALSE(r.deadline_exceeded);
  EXPECT_EQ(r.out, "");
}

TEST_F(ProcessTest, ReportsExitStatusAndSignal) {
  struct Case {
    std::string script;
    ProcessEnd end;
    int code;  // exit status or signal
    std::string error;
  };
  const Case cases[] = {
      {"exit 0", ProcessEnd::kExited, 0, ""},
      {"echo partial; exit 3", ProcessEnd::kExited, 3, "exit status 3"},
      {"exit 255", ProcessEnd::kExited, 255, "exit status 255"},
      {"kill -TERM $$", ProcessEnd::kSignaled, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", ProcessEnd::kSignaled, SIGKILL, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = runShell(c.script);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(c.end == ProcessEnd::kExited ? r.exit_status : r.term_signal, c.code);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.deadline_exceeded);
  }
  EXPECT_EQ(runShell("echo partial; exit 3").out, "partial\n");
}

TEST_F(ProcessTest, DeadlineKillsTheWholeGroupAndReturns) {
  // Each script writes the pid of its long sleeper to $PIDFILE.
  const auto pidfileOf = [&](std::size_t i) { return dir_ / ("pid" + std::to_string(i)); };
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
  const auto start = Clock::now();
  {
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < n; ++i) {
      runs.emplace_back([&, i] {
        results[i] = runShell(cases[i].script, 2s, {"PIDFILE=" + pidfileOf(i).string()});
      });
    }
  }
  EXPECT_LT(Clock::now() - start, 20s);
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
  ASSERT_EQ(setenv("INSPECTOR_PROC_REPLACED", "parent", 1), 0);
  unsetenv("INSPECTOR_PROC_ADDED");
  ProcessResult r = runShell(
      "printf '%s|%s|' \"$INSPECTOR_PROC_ADDED\" \"$INSPECTOR_PROC_REPLACED\";"
      " env | grep -c '^INSPECTOR_PROC_REPLACED='",
      30s, {"INSPECTOR_PROC_ADDED=child value", "INSPECTOR_PROC_REPLACED=child"});
  EXPECT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(r.out, "child value|child|1\n");
  EXPECT_EQ(getenv("INSPECTOR_PROC_ADDED"), nullptr);
  EXPECT_STREQ(getenv("INSPECTOR_PROC_REPLACED"), "parent");
  unsetenv("INSPECTOR_PROC_REPLACED");
}

// The value of the "Name:" line of /proc/<pid>/status text.
std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
  }
  return "";
}

TEST_F(ProcessTest, ChildGetsDefaultSignalsEmptyMaskAndItsOwnGroup) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "needs /proc to inspect the child";
  // The tool ignores SIGPIPE and a calling thread may block signals; the
  // child must start clean anyway.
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
  std::uint64_t ignored = std::stoull(statusField(status.out, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & ~reserved, 0u) << std::hex << ignored;
  EXPECT_EQ(statusField(status.out, "SigBlk"), "0000000000000000");

  ASSERT_TRUE(stat.Ok()) << stat.error;
  // Fields after "pid (comm)": state, ppid, pgrp.
  std::istringstream fields(stat.out.substr(stat.out.rfind(')') + 1));
  std::string state;
  long ppid = 0, pgrp = 0;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, std::atol(stat.out.c_str())) << "child does not lead its own group";
  EXPECT_EQ(ppid, getpid());
}

TEST_F(ProcessTest, ManyThreadsEachGetTheirOwnOutputAndNoForeignDescriptors) {
  // Each child lists the descriptors its shell holds. Compared with a run
  // on one thread, any extra entry is a pipe end leaked from another
  // thread's call, which would make that call wait for the wrong process.
  // The glob runs in the shell itself, so nothing it forks is listed.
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

  constexpr int kThreads = 50;
  constexpr int kCalls = 4;
  std::latch start(kThreads);
  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int c = 0; c < kCalls; ++c) {
        ProcessResult r = run(t, c);
        std::string want_out = fmt::format("out-{}-{}\n{}", t, c, baseline_fds);
        std::string want_err = fmt::format("err-{}-{}\n", t, c);
        if (r.Ok() && r.out == want_out && r.err == want_err) {
          ++good;
        } else if (failures[t].empty()) {
          failures[t] = fmt::format("thread {} call {}: error={:?} out={:?} err={:?}", t, c,
                                    r.error, r.out, r.err);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(good.load(), kThreads * kCalls);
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
      {"one byte more", sleeper + "head -c 16777217 /dev/zero; wait", 30s,
       "output exceeds 16 MiB", 0, 0, ""},
      {"endless stdout", sleeper + "exec yes", 30s, "output exceeds 16 MiB", 0, 0, ""},
      {"stderr keeps its last part",
       "head -c 1000000 /dev/zero | tr '\\0' a >&2; echo END >&2", 30s, "", 0, kMaxErrorBytes,
       "aEND\n"},
      {"endless stderr", sleeper + "yes >&2", 2s, "deadline exceeded", 0, kMaxErrorBytes, "y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pidfile);
    auto start = Clock::now();
    ProcessResult r = runShell(c.script, c.timeout);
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
      runShell("sleep 60 </dev/null >/dev/null 2>&1 & echo $! > " + pidfile + "; echo done");
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE(r.Ok()) << r.error;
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
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

TEST_F(ProcessTest, FewDescriptorsMakeCallsWaitInsteadOfFail) {
  // 128 descriptors leave room for far fewer than 60 calls at once; each
  // call must still run, after a running one ends.
  LowFileLimit limit(128);
  ASSERT_TRUE(limit.ok());
  constexpr int kThreads = 60;
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&errors, t] {
        ProcessResult r = runShell("sleep 0.2; echo ok", 60s);
        if (!r.Ok() || r.out != "ok\n") errors[t] = r.error.empty() ? r.out : r.error;
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "call " << t;
}

TEST_F(ProcessTest, ACallShortOfDescriptorsStartsWhenTheyFreeOrFailsAtTheDeadline) {
  // The test itself takes every free descriptor, so the shortage is outside
  // the runner's own count. The thread that gives them back is made first:
  // nothing else may need a descriptor meanwhile.
  LowFileLimit limit(128);
  ASSERT_TRUE(limit.ok());
  std::vector<int> hogs;
  auto freeHogs = [&hogs] {
    for (int fd : hogs) close(fd);
    hogs.clear();
  };
  std::atomic<bool> starved_done{false};
  std::jthread release([&] {
    while (!starved_done) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    freeHogs();
  });
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
  const int open_errno = errno;

  ProcessResult starved = runShell("echo ran", 1s);
  starved_done = true;
  ASSERT_EQ(open_errno, EMFILE);
  EXPECT_EQ(starved.end, ProcessEnd::kNotStarted);
  EXPECT_EQ(starved.error, "deadline exceeded");

  ProcessResult waited = runShell("echo ran", 30s);
  release.join();
  EXPECT_TRUE(waited.Ok()) << waited.error;
  EXPECT_EQ(waited.out, "ran\n");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(RaiseOpenFileLimit, LiftsTheSoftLimitToTheHardOne) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit on open files too low to lower the soft one";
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
