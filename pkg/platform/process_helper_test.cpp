// The runner with its spawn helpers started: every guarantee of an
// in-process start holds when the helpers start the children instead.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/platform/process.h"
#include "pkg/platform/process_shared_tests.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Started before any test runs, while the process has one thread.
class HelperEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    setenv("INSPECTOR_HELPER_INHERITED", "from start-up", 1);
    ASSERT_TRUE(StartSpawnHelper());
  }
};
const testing::Environment* const kHelper =
    testing::AddGlobalTestEnvironment(new HelperEnvironment);

using shared_tests::RunShell;

TEST(SpawnHelper, OutputStatusAndErrorsAsInProcess) {
  shared_tests::ExpectOutputStatusAndErrors();
}

TEST(SpawnHelper, ChildStartsCleanInItsOwnGroupWithItsOwnEnvironment) {
  long ppid = 0;
  shared_tests::ExpectChildStartsCleanInItsOwnGroup(&ppid);
  // Started by a helper, a child of this process.
  EXPECT_NE(ppid, getpid());
  long helper_parent = 0, helper_group = 0;
  testsupport::StatFields(testsupport::ReadFile(fmt::format("/proc/{}/stat", ppid)),
                           &helper_parent, &helper_group);
  EXPECT_EQ(helper_parent, getpid());

  ProcessResult env =
      RunShell("printf '%s|%s' \"$INSPECTOR_HELPER_ADDED\" \"$INSPECTOR_HELPER_INHERITED\"", 30s,
               {"INSPECTOR_HELPER_ADDED=child only"});
  EXPECT_TRUE(env.Ok()) << env.error;
  EXPECT_EQ(env.out, "child only|from start-up");
  EXPECT_EQ(getenv("INSPECTOR_HELPER_ADDED"), nullptr);
}

TEST(SpawnHelper, DeadlineKillsTheWholeGroup) {
  testsupport::TempDir tmp("process_helper_test");
  ASSERT_TRUE(tmp.ok()) << tmp.error();
  shared_tests::ExpectDeadlineKillsTheWholeGroup(tmp.path());
}

TEST(SpawnHelper, ManyThreadsEachGetTheirOwnOutputAndNoForeignDescriptors) {
  shared_tests::ExpectManyThreadsGetTheirOwnOutputAndNoForeignDescriptors(100);
}

// Last: the stop ends the helpers too.
TEST(SpawnHelper, ZStopKillsRunningCallsAndEndsTheHelpers) {
  testsupport::TempDir tmp("process_helper_test");
  ASSERT_TRUE(tmp.ok()) << tmp.error();
  const fs::path pidfile = tmp.path() / "pid";
  ProcessResult running;
  std::jthread caller([&] {
    running = RunShell("echo $$ > \"$PIDFILE\"; exec sleep 60", 60s,
                       {"PIDFILE=" + pidfile.string()});
  });
  // The stop must find the call running, however slowly it started.
  ASSERT_GT(testsupport::WaitForPid(pidfile, 30s), 0) << "the call did not start";
  auto start = Clock::now();
  EXPECT_TRUE(StopAllProcesses(5s));
  caller.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(running.end, ProcessEnd::kSignaled) << running.error;
  EXPECT_EQ(running.term_signal, SIGKILL);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a helper or child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(RunShell("echo ran").end, ProcessEnd::kNotStarted);
}

}  // namespace
}  // namespace platform
