#include "pkg/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/platform/process_shared_tests.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using shared_tests::RunShell;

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
  ProcessResult r = RunShell("printf out1; printf err1 >&2; printf out2; printf err2 >&2");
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
  ProcessResult r = RunShell(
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

TEST_F(ProcessTest, ReportsExitStatusAndSignal) { shared_tests::ExpectOutputStatusAndErrors(); }

TEST_F(ProcessTest, DeadlineKillsTheWholeGroupAndReturns) {
  shared_tests::ExpectDeadlineKillsTheWholeGroup(dir_);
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
  ProcessResult r = RunShell(
      "printf '%s|%s|' \"$INSPECTOR_PROC_ADDED\" \"$INSPECTOR_PROC_REPLACED\";"
      " env | grep -c '^INSPECTOR_PROC_REPLACED='",
      30s, {"INSPECTOR_PROC_ADDED=child value", "INSPECTOR_PROC_REPLACED=child"});
  EXPECT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(r.out, "child value|child|1\n");
  EXPECT_EQ(getenv("INSPECTOR_PROC_ADDED"), nullptr);
  EXPECT_STREQ(getenv("INSPECTOR_PROC_REPLACED"), "parent");
  unsetenv("INSPECTOR_PROC_REPLACED");
}

TEST_F(ProcessTest, ChildGetsDefaultSignalsEmptyMaskAndItsOwnGroup) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "needs /proc to inspect the child";
  long ppid = 0;
  shared_tests::ExpectChildStartsCleanInItsOwnGroup(&ppid);
  EXPECT_EQ(ppid, getpid());
}

TEST_F(ProcessTest, ManyThreadsEachGetTheirOwnOutputAndNoForeignDescriptors) {
  shared_tests::ExpectManyThreadsGetTheirOwnOutputAndNoForeignDescriptors(50);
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

// With sections, the limit holds for each: a section past it stops the
// call and keeps the sections before it, a section end split across reads
// still ends its section.
TEST_F(ProcessTest, SectionedOutputIsBoundedPerSection) {
  struct Case {
    std::string name;
    std::string script;
    std::string error;
    std::size_t out_size;
    std::string out_start;
  };
  const Case cases[] = {
      {"two sections of 10 MB", "head -c 10000000 /dev/zero; printf '\\nEND 0\\n'; "
                               "head -c 10000000 /dev/zero; printf '\\nEND 1\\n'",
       "", 20000014, ""},
      {"end split across reads", "head -c 10000000 /dev/zero; printf '\\nEN'; sleep 0.2; "
                                 "printf 'D 0'; sleep 0.2; printf '\\n'; head -c 10000000 /dev/zero",
       "", 20000007, ""},
      {"second section too long", "printf 'a\\nEND 0\\n'; head -c 16777217 /dev/zero; printf '\\nEND 0\\n'",
       "output exceeds 16 MiB", 8, "a\nEND 0\n"},
      // One read takes the last bytes of the long section and its end.
      {"too long, ended in the same read", "f=" + (dir_ / "long").string() + "; head -c 16777217 /dev/zero >\"$f\"; "
                                           "printf '\\nEND 0\\n' >>\"$f\"; printf 'a\\nEND 0\\n'; cat \"$f\"",
       "output exceeds 16 MiB", 8, "a\nEND 0\n"},
      {"an end without its line feed ends nothing", "printf 'x\\nEND 0'; head -c 16777217 /dev/zero",
       "output exceeds 16 MiB", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = RunProcess({"sh", "-c", c.script}, {}, Deadline::After(30s), "\nEND ");
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output_exceeded, !c.error.empty());
    EXPECT_EQ(r.out.size(), c.out_size);
    EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start);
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
        ProcessResult r = RunShell("sleep 0.2; echo ok", 60s);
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

  ProcessResult starved = RunShell("echo ran", 1s);
  starved_done = true;
  ASSERT_EQ(open_errno, EMFILE);
  EXPECT_EQ(starved.end, ProcessEnd::kNotStarted);
  EXPECT_EQ(starved.error, "deadline exceeded");

  ProcessResult waited = RunShell("echo ran", 30s);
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
