// The runner's stop, in a binary of its own: it makes the test process a
// child subreaper and stops the runner for good, which no other test of the
// runner could survive.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/platform/process.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The parent of `pid`, 0 once it is gone.
pid_t parentOf(pid_t pid) {
  long ppid = 0, pgrp = 0;
  testsupport::StatFields(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat"), &ppid,
                          &pgrp);
  return static_cast<pid_t>(ppid);
}

TEST(StopAllProcesses, NothingACallStartedOutlivesTheStop) {
  ASSERT_TRUE(BecomeSubreaper());
  testsupport::TempDir tmp("process_stop_test");
  ASSERT_TRUE(tmp.ok()) << tmp.error();
  const fs::path dir = tmp.path();
  fs::create_directory(dir / "bin");
  // An ssh that shrugs off the hangup sshpass's exit causes, and SIGTERM.
  {
    std::ofstream ssh(dir / "bin/ssh");
    ssh << "#!/bin/sh\ntrap '' HUP TERM\necho $$ > \"$PIDDIR/ssh\"\nexec sleep 60\n";
  }
  fs::permissions(dir / "bin/ssh", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {
      "PATH=" + (dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
      "PIDDIR=" + dir.string(), "SSHPASS=secret"};

  // sshpass runs ssh in a session of its own: the deadline's group kill
  // cannot reach it, and it is re-parented here when sshpass dies.
  ProcessResult viaSshpass =
      RunProcess({"sshpass", "-e", "ssh", "ops@h1", "true"}, env, Deadline::After(2s));
  EXPECT_EQ(viaSshpass.error, "deadline exceeded");
  const pid_t ssh = testsupport::WaitForPid(dir / "ssh", 5s);
  ASSERT_GT(ssh, 0) << "the ssh stand-in did not start";
  EXPECT_FALSE(testsupport::ProcessEnded(ssh));
  EXPECT_TRUE(testsupport::ProcessEnded(ssh) || parentOf(ssh) == getpid())
      << "escaped ssh was not re-parented to the subreaper";

  // A grandchild that left the session and holds no pipe: its call ends at once.
  ProcessResult detached = RunProcess(
      {"sh", "-c",
       "setsid sh -c 'echo $$ > \"$PIDDIR/setsid\"; exec sleep 60' </dev/null >/dev/null 2>&1 &"
       " until [ -s \"$PIDDIR/setsid\" ]; do sleep 0.05; done"},
      env, Deadline::After(30s));
  EXPECT_TRUE(detached.Ok()) << detached.error;
  const pid_t setsid_child = testsupport::WaitForPid(dir / "setsid", 5s);
  ASSERT_GT(setsid_child, 0);

  // A call still running on another thread when the stop comes.
  ProcessResult running;
  std::jthread caller([&] {
    running = RunProcess({"sh", "-c", "echo $$ > \"$PIDDIR/running\"; exec sleep 60"}, env,
                         Deadline::After(60s));
  });
  const pid_t running_child = testsupport::WaitForPid(dir / "running", 5s);
  ASSERT_GT(running_child, 0);

  auto start = Clock::now();
  EXPECT_TRUE(StopAllProcesses(5s));
  caller.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(running.end, ProcessEnd::kSignaled) << running.error;
  EXPECT_EQ(running.term_signal, SIGKILL);
  for (pid_t pid : {ssh, setsid_child, running_child}) {
    EXPECT_TRUE(testsupport::ProcessGone(pid)) << "pid " << pid << " outlived the stop";
  }
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
  EXPECT_EQ(errno, ECHILD);

  // After the stop nothing starts any more.
  ProcessResult late = RunProcess({"sh", "-c", "echo ran"}, env, Deadline::After(30s));
  EXPECT_EQ(late.end, ProcessEnd::kNotStarted);
  EXPECT_EQ(late.out, "");
}

}  // namespace
}  // namespace platform
