// The runner with its spawn helpers started: every guarantee of an
// in-process start holds when the helpers start the children instead.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/platform/process.h"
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

ProcessResult runShell(const std::string& script, std::chrono::seconds timeout = 30s,
                       const std::vector<std::string>& env = {}) {
  return RunProcess({"sh", "-c", script}, env, Deadline::After(timeout));
}

// Fields after "pid (comm)" of /proc/<pid>/stat text: state, ppid, pgrp.
void statFields(const std::string& stat, long* ppid, long* pgrp) {
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  fields >> state >> *ppid >> *pgrp;
}

std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
  }
  return "";
}

TEST(SpawnHelper, OutputStatusAndErrorsAsInProcess) {
  struct Case {
    std::string script;
    ProcessEnd end;
    int code;
    std::string error;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"printf out1; printf err1 >&2; printf out2", ProcessEnd::kExited, 0, "", "out1out2", "err1"},
      {"echo partial; exit 3", ProcessEnd::kExited, 3, "exit status 3", "partial\n", ""},
      {"kill -TERM $$", ProcessEnd::kSignaled, SIGTERM, "signal: terminated", "", ""},
      {"cat", ProcessEnd::kExited, 0, "", "", ""},  // standard input is empty
      {"exec yes", ProcessEnd::kSignaled, SIGKILL, "output exceeds 16 MiB", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = runShell(c.script);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(c.end == ProcessEnd::kExited ? r.exit_status : r.term_signal, c.code);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  ProcessResult missing = RunProcess({"inspector-no-such-program"}, {}, Deadline::After(30s));
  EXPECT_EQ(missing.end, ProcessEnd::kStartFailed);
  EXPECT_EQ(missing.error, "start inspector-no-such-program: No such file or directory");
}

TEST(SpawnHelper, ChildStartsCleanInItsOwnGroupWithItsOwnEnvironment) {
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  ProcessResult status = RunProcess({"cat", "/proc/self/status"}, {}, Deadline::After(30s));
  ProcessResult stat = RunProcess({"cat", "/proc/self/stat"}, {}, Deadline::After(30s));
  ProcessResult env = runShell("printf '%s|%s' \"$INSPECTOR_HELPER_ADDED\" \"$INSPECTOR_HELPER_INHERITED\"",
                               30s, {"INSPECTOR_HELPER_ADDED=child only"});
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(status.Ok()) << status.error;
  const std::uint64_t reserved = (std::uint64_t{1} << 31) | (std::uint64_t{1} << 32);
  std::uint64_t ignored = std::stoull(statusField(status.out, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & ~reserved, 0u) << std::hex << ignored;
  EXPECT_EQ(statusField(status.out, "SigBlk"), "0000000000000000");

  ASSERT_TRUE(stat.Ok()) << stat.error;
  long ppid = 0, pgrp = 0;
  statFields(stat.out, &ppid, &pgrp);
  EXPECT_EQ(pgrp, std::atol(stat.out.c_str())) << "child does not lead its own group";
  // Started by a helper, a child of this process.
  EXPECT_NE(ppid, getpid());
  long helper_parent = 0, helper_group = 0;
  statFields(testsupport::ReadFile(fmt::format("/proc/{}/stat", ppid)), &helper_parent,
             &helper_group);
  EXPECT_EQ(helper_parent, getpid());

  EXPECT_TRUE(env.Ok()) << env.error;
  EXPECT_EQ(env.out, "child only|from start-up");
  EXPECT_EQ(getenv("INSPECTOR_HELPER_ADDED"), nullptr);
}

TEST(SpawnHelper, DeadlineKillsTheWholeGroup) {
  std::string tmpl = (fs::temp_directory_path() / "process_helper_test.XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path pidfile = fs::path(tmpl) / "pid";
  const std::string scripts[] = {
      "echo before; echo $$ > " + pidfile.string() + "; exec sleep 60",
      "sleep 60 & echo $! > " + pidfile.string() + "; echo hi",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    fs::remove(pidfile);
    auto start = Clock::now();
    ProcessResult r = runShell(script, 2s);
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_TRUE(r.deadline_exceeded);
    EXPECT_EQ(r.error, "deadline exceeded");
    pid_t sleeper = std::atoi(testsupport::ReadFile(pidfile).c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(testsupport::ProcessGone(sleeper)) << "pid " << sleeper << " survived";
  }
  fs::remove_all(tmpl);
}

TEST(SpawnHelper, ManyThreadsEachGetTheirOwnOutputAndNoForeignDescriptors) {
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

  constexpr int kThreads = 100;
  constexpr int kCalls = 4;
  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int c = 0; c < kCalls; ++c) {
          ProcessResult r = run(t, c);
          if (r.Ok() && r.out == fmt::format("out-{}-{}\n{}", t, c, baseline_fds) &&
              r.err == fmt::format("err-{}-{}\n", t, c)) {
            ++good;
          } else if (failures[t].empty()) {
            failures[t] = fmt::format("thread {} call {}: error={:?} out={:?} err={:?}", t, c,
                                      r.error, r.out, r.err);
          }
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

// Last: the stop ends the helpers too.
TEST(SpawnHelper, ZStopKillsRunningCallsAndEndsTheHelpers) {
  ProcessResult running;
  std::jthread caller([&] { running = runShell("exec sleep 60", 60s); });
  std::this_thread::sleep_for(300ms);
  auto start = Clock::now();
  EXPECT_TRUE(StopAllProcesses(5s));
  caller.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(running.end, ProcessEnd::kSignaled);
  EXPECT_EQ(running.term_signal, SIGKILL);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a helper or child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(runShell("echo ran").end, ProcessEnd::kNotStarted);
}

}  // namespace
}  // namespace platform
