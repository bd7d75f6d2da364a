// The built tool stopped by a signal while a node hangs: it exits with
// 128 + the signal and leaves no process of the run behind. After the
// first SIGINT it prints the report of what it collected (none when it
// came while the checks ran); after SIGTERM, SIGHUP or a second signal,
// none.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/platform/process.h"
#include "tests/sim/sim.h"
#include "tests/support/processes.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Stop, SignalKillsEveryCallAndExitsWith128PlusTheSignal) {
  struct Case {
    int sig;
    std::vector<std::string> flags;
    bool twice = false;  // a second signal right after the first
    // SIGKILL to the tool's whole process group, as a supervisor or a
    // runner ending what is left of a program sends it: the calls still go.
    bool group = false;
  };
  const Case cases[] = {
      // One call per node, and one per probe.
      {SIGINT, {}},
      {SIGTERM, {}},
      {SIGHUP, {}},
      {SIGINT, {"--multiplex=false"}},
      {SIGTERM, {"--multiplex=false"}},
      {SIGHUP, {"--multiplex=false"}},
      {SIGINT, {}, true},
      {SIGKILL, {}, false, true},
      {SIGKILL, {"--multiplex=false"}, false, true},
      // The plugin convention: UNKNOWN, whatever the signal.
      {SIGINT, {"--format=nagios"}},
      {SIGTERM, {"--format=nagios"}},
  };
  for (const Case& c : cases) {
    const int sig = c.sig;
    SCOPED_TRACE(std::string(sigabbrev_np(sig)) + testing::PrintToString(c.flags) +
                 (c.twice ? " twice" : "") + (c.group ? " to the group" : ""));
    const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
    sim::Cluster& cluster = *made;
    const std::string hung = "192.0.2.12";  // a password login: sshpass and ssh
    ASSERT_TRUE(cluster.MarkHanging(hung).OK());
    const std::string pidfile = cluster.Root() + "/tool.pid";
    std::vector<std::string> env = cluster.Env();
    env.push_back("TOOL_PID_FILE=" + pidfile);

    platform::ProcessResult run;
    std::jthread tool([&] {
      std::vector<std::string> argv = {"sh",
                                       "-c",
                                       "echo $$ > \"$TOOL_PID_FILE\"; exec \"$@\"",
                                       "sh",
                                       sim::InspectorBinary(),
                                       "--config",
                                       cluster.InventoryPath(),
                                       "--env",
                                       "devnet"};
      argv.insert(argv.end(), c.flags.begin(), c.flags.end());
      run = testsupport::Processes().Run(argv, env, platform::Deadline::After(5min));
    });
    // Wait until the hung node's call is under way.
    const std::string marker = "INSPECTOR_SIM_ROOT=" + cluster.Root();
    const pid_t pid = cluster.WaitForCallTo(pidfile, hung);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(cluster.WaitForHang(hung));
    ASSERT_FALSE(testsupport::ProcessesWithEnv(marker).empty())
        << "no process of the run found to stop";

    auto signalled = Clock::now();
    ASSERT_EQ(kill(c.group ? -pid : pid, sig), 0);
    if (c.twice) kill(pid, sig);
    tool.join();
    EXPECT_LT(Clock::now() - signalled, 15s) << "the tool ran on after the signal";
    const bool plugin = c.flags == std::vector<std::string>{"--format=nagios"};
    if (c.group) {
      // Killed: nothing printed to check.
      EXPECT_EQ(run.end, platform::ProcessEnd::kSignaled) << run.error;
      EXPECT_EQ(run.term_signal, SIGKILL);
    } else {
      EXPECT_EQ(run.end, platform::ProcessEnd::kExited) << run.error;
      EXPECT_EQ(run.exit_status, plugin ? 3 : 128 + sig);
      if (plugin) {
        EXPECT_EQ(run.out,
                  sig == SIGINT
                      ? "VELMO INSPECT UNKNOWN - interrupted\n"
                      : fmt::format("VELMO INSPECT UNKNOWN - stopped by signal {}\n", sig));
      } else if (sig == SIGINT && !c.twice) {
        // The report of what came back; the hung node cut short, said once.
        EXPECT_NE(run.out.find("Summary"), std::string::npos) << run.out;
        EXPECT_NE(
            run.err.find("Interrupted: the report shows only what was collected before the stop\n"),
            std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("Unreachable: ubuntu@" + hung + " (rqlite probe): interrupted\n"),
                  std::string::npos)
            << run.err;
      } else if (!c.twice) {
        EXPECT_EQ(run.out.find("Summary"), std::string::npos) << "a report of killed calls";
      }
    }
    // A second signal exits at once, and SIGKILL to the group ends the
    // tool: the helpers then end what is left as soon as they see the tool
    // gone.
    std::vector<pid_t> left = testsupport::ProcessesWithEnv(marker);
    for (auto since = Clock::now();
         (c.twice || c.group) && !left.empty() && Clock::now() - since < 5s;
         std::this_thread::sleep_for(50ms)) {
      left = testsupport::ProcessesWithEnv(marker);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the run left, first "
                              << testsupport::ReadFile(fmt::format("/proc/{}/stat", left.front()));
    for (pid_t p : left) kill(p, SIGKILL);
  }
}

// Ctrl-C on a terminal while a node hangs: the progress line is erased
// (never drawn complete), the report of what came back follows, the cut
// node is named, and the exit status is 130.
TEST(Stop, InterruptOnATerminalPrintsThePartialReport) {
  const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
  sim::Cluster& cluster = *made;
  const std::string hung = "192.0.2.12";
  ASSERT_TRUE(cluster.MarkHanging(hung).OK());
  const std::string pidfile = cluster.Root() + "/tool.pid";
  const std::string command = "echo $$ > '" + pidfile + "'; exec '" + sim::InspectorBinary() +
                              "' --config '" + cluster.InventoryPath() +
                              "' --env devnet --subsystem rqlite";
  platform::ProcessResult run;
  std::jthread tool([&] {
    run = testsupport::Processes().Run({"script", "-qfec", command, "/dev/null"}, cluster.Env(),
                                       platform::Deadline::After(5min));
  });
  const pid_t pid = cluster.WaitForCallTo(pidfile, hung);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(cluster.WaitForHang(hung));
  ASSERT_EQ(kill(pid, SIGINT), 0);
  tool.join();
  const std::string& t = run.out;
  EXPECT_EQ(run.exit_status, 130) << t;
  EXPECT_EQ(t.find("3/3 nodes done"), std::string::npos) << t;
  const std::size_t erased = t.rfind("\r\x1b[K");
  ASSERT_NE(erased, std::string::npos) << t;
  EXPECT_LT(erased, t.find("## RQLITE")) << t;
  EXPECT_NE(t.find("Interrupted: the report shows only what was collected before the stop"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("Unreachable: ubuntu@" + hung + " (rqlite probe): interrupted"),
            std::string::npos)
      << t;
}

// A SIGINT while the checks run ends the run at once: the line that says
// so, status 130 (UNKNOWN under the plugin convention), no report, in
// every format and under --watch. The tool here has one more checker that
// takes 30 s (tests/e2e/slow_checks_main.cpp).
TEST(Stop, InterruptWhileJudgingEndsTheRunWithoutAReport) {
  struct Case {
    std::vector<std::string> flags;
    int status;
  };
  const Case cases[] = {
      {{}, 130},
      {{"--format=json"}, 130},
      {{"--format=nagios"}, 3},
      {{"--watch", "1s"}, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
    sim::Cluster& cluster = *made;
    const std::string pidfile = cluster.Root() + "/tool.pid";
    const std::string judging = cluster.Root() + "/judging";
    std::vector<std::string> env = cluster.Env();
    env.push_back("TOOL_PID_FILE=" + pidfile);
    env.push_back("INSPECTOR_TEST_JUDGING=" + judging);
    platform::ProcessResult run;
    std::jthread tool([&] {
      std::vector<std::string> argv = {"sh",
                                       "-c",
                                       "echo $$ > \"$TOOL_PID_FILE\"; exec \"$@\"",
                                       "sh",
                                       INSPECTOR_SLOW_CHECKS_BINARY,
                                       "--config",
                                       cluster.InventoryPath(),
                                       "--env",
                                       "devnet",
                                       "--all-checks"};
      argv.insert(argv.end(), c.flags.begin(), c.flags.end());
      run = testsupport::Processes().Run(argv, env, platform::Deadline::After(5min));
    });
    pid_t pid = 0;
    for (auto waited = Clock::now(); Clock::now() - waited < 20s;
         std::this_thread::sleep_for(20ms)) {
      pid = std::atoi(testsupport::ReadFile(pidfile).c_str());
      if (pid > 0 && access(judging.c_str(), F_OK) == 0) break;
    }
    ASSERT_EQ(access(judging.c_str(), F_OK), 0) << "the checks never started";
    const auto signalled = Clock::now();
    ASSERT_EQ(kill(pid, SIGINT), 0);
    tool.join();
    EXPECT_LT(Clock::now() - signalled, 5s) << "the run waited for the checks";
    EXPECT_EQ(run.end, platform::ProcessEnd::kExited) << run.error;
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_NE(run.err.find("Interrupted while judging\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Interrupted: the report"), std::string::npos) << run.err;
    if (c.status == 3) {
      EXPECT_EQ(run.out, "VELMO INSPECT UNKNOWN - interrupted\n");
    } else {
      for (const char* report : {"Summary", "\"summary\"", "slow.done"}) {
        EXPECT_EQ(run.out.find(report), std::string::npos) << run.out;
      }
    }
    EXPECT_TRUE(testsupport::ProcessesWithEnv("INSPECTOR_SIM_ROOT=" + cluster.Root()).empty());
  }
}

}  // namespace
