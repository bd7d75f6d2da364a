// The built tool short of file descriptors: a low open-files limit makes
// calls wait for one another, never makes a healthy node read as down. A
// process limit that leaves no call a process is the workstation's, said so.

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "tests/sim/sim.h"
#include "tests/support/processes.h"

namespace {

using nlohmann::json;

TEST(Limits, EveryNodeAnswersUnderALowOpenFilesLimit) {
  constexpr int kNodes = 300;
  const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
  sim::Cluster& cluster = *made;
  std::vector<std::string> inventory;
  for (int i = 1; i <= kNodes; ++i) {
    const std::string host = fmt::format("10.9.{}.{}", i / 256, i % 256);
    ASSERT_TRUE(cluster.CloneHost("192.0.2.13", host).OK());
    inventory.push_back(fmt::format("scale|root@{}||node|keys/k3", host));
  }
  ASSERT_TRUE(cluster.WriteInventory(inventory).OK());

  // Soft and hard limit both 64 (one call per node) or 256 (one call per
  // probe): raising the soft one cannot help, and only a few calls run at
  // once, so the simulated calls take a while on a busy machine; the
  // generous timeout keeps the deadline out of what is tested.
  struct Mode {
    std::vector<std::string> flags;
    int open_files;
    std::size_t calls_per_node;
  };
  for (const Mode& m : {Mode{{}, 64, 1}, Mode{{"--multiplex=false"}, 256, 5}}) {
    SCOPED_TRACE(testing::PrintToString(m.flags));
    ASSERT_TRUE(cluster.ClearCalls().OK());
    std::vector<std::string> argv = {"sh",
                                     "-c",
                                     fmt::format("ulimit -n {} && exec \"$@\"", m.open_files),
                                     "sh",
                                     sim::InspectorBinary(),
                                     "--config",
                                     cluster.InventoryPath(),
                                     "--env",
                                     "scale",
                                     "--format",
                                     "json",
                                     "--timeout",
                                     "4m"};
    argv.insert(argv.end(), m.flags.begin(), m.flags.end());
    platform::ProcessResult run = testsupport::Processes().Run(
        argv, cluster.Env(), platform::Deadline::After(std::chrono::minutes(5)));
    ASSERT_EQ(run.end, platform::ProcessEnd::kExited) << run.error << run.err;
    const std::size_t body = run.out.find('{');
    ASSERT_NE(body, std::string::npos) << run.out << run.err;
    json doc = json::parse(run.out.substr(body), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run.out;

    int responsive = 0;
    std::vector<std::string> silent;
    for (const json& check : doc["checks"]) {
      if (check.value("id", "") != "rqlite.responsive") continue;
      if (check.value("status", "") == "pass") {
        ++responsive;
      } else if (silent.size() < 5) {
        silent.push_back(check.value("node", "") + ": " + check.value("message", ""));
      }
    }
    EXPECT_EQ(responsive, kNodes) << "first unanswered: "
                                  << fmt::format("{}", fmt::join(silent, "; "));
    // Every call was made, none given up for want of descriptors.
    auto calls = cluster.Calls();
    ASSERT_TRUE(calls.OK()) << calls.error().message;
    EXPECT_EQ(calls.value().size(), std::size_t{kNodes} * m.calls_per_node);
  }
}

// Under a process limit no call can start with: a run says so at once as
// the workstation's limit, with no report, whether the helpers found room
// (8, 40) or not even the first one did (1). RLIMIT_NPROC binds no root
// process, so the tool runs as a user id of its own, which has no other
// process to count.
TEST(Limits, AProcessLimitIsNamedAsTheWorkstations) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to run the tool under a user id with no other process";
  for (const char* tool : {"setpriv", "prlimit"}) {
    if (!testsupport::Processes()
             .Run({tool, "--version"}, {}, platform::Deadline::After(std::chrono::seconds(30)))
             .OK()) {
      GTEST_SKIP() << "needs " << tool << " (util-linux)";
    }
  }
  constexpr int kNodes = 50;
  const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
  sim::Cluster& cluster = *made;
  std::vector<std::string> inventory;
  for (int i = 1; i <= kNodes; ++i) {
    const std::string host = fmt::format("10.7.0.{}", i);
    ASSERT_TRUE(cluster.CloneHost("192.0.2.13", host).OK());
    inventory.push_back(fmt::format("scale|root@{}||node|keys/k3", host));
  }
  ASSERT_TRUE(cluster.WriteInventory(inventory).OK());
  // The simulated cluster is the other user's to read and record calls in.
  ASSERT_TRUE(testsupport::Processes()
                  .Run({"chmod", "-R", "a+rwX", cluster.Root()}, {},
                       platform::Deadline::After(std::chrono::seconds(30)))
                  .OK());

  struct Case {
    int processes;
    std::vector<std::string> flags;
    std::string program;  // what could not start
  };
  // A limit the tool's own processes fill. (A larger one lets ssh start,
  // and the simulated nodes' shells, which run here under the same limit,
  // fail instead.)
  std::vector<Case> cases = {{8, {}, "ssh"}, {8, {"--multiplex=false"}, "ssh"}};
  // The sanitizers' own threads (LeakSanitizer's check at exit) need a
  // process slot of their own, which a limit of one leaves none for.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  cases.push_back({1, {}, "spawn helper"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("--nproc={} {}", c.processes, fmt::join(c.flags, " ")));
    // The tool as a user of its own under the limit (set by prlimit before it execs the tool).
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=4000000001",
                                     "--regid=4000000001",
                                     "--clear-groups",
                                     "prlimit",
                                     fmt::format("--nproc={0}:{0}", c.processes),
                                     "--",
                                     sim::InspectorBinary(),
                                     "--config",
                                     cluster.InventoryPath(),
                                     "--env",
                                     "scale",
                                     "--format",
                                     "json",
                                     "--timeout",
                                     "20s"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    // Well inside the run's own timeout: a run that waits for it fails here.
    platform::ProcessResult run = testsupport::Processes().Run(
        argv, cluster.Env(), platform::Deadline::After(std::chrono::seconds(15)));
    ASSERT_EQ(run.end, platform::ProcessEnd::kExited) << run.error << run.err;
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(
        run.err,
        fmt::format(
            "Error: cannot start {}: Resource temporarily unavailable (this user's process limit)\n",
            c.program));
    // No report: the headline, once the run got that far.
    EXPECT_EQ(run.out,
              c.program == "ssh" ? fmt::format("Inspecting {} scale nodes...\n\n", kNodes) : "")
        << run.out.substr(0, 300);
  }
}

// Five nodes whose member lists hold a million members each: the results
// stay bounded, and under an address-space limit the run ends with its
// report and status, or, short of memory, with an error line and status 1,
// never an abort. (The sanitizers reserve more address space than any such
// limit allows: their builds run without one.)
TEST(Limits, HugeMemberListsEndWithAReportOrAnErrorLine) {
  constexpr int kNodes = 5;
  constexpr int kMembers = 1000000;
  const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
  sim::Cluster& cluster = *made;
  std::string members = "{";
  members.reserve(std::size_t{kMembers} * 14 + 2);
  for (int m = 0; m < kMembers; ++m)
    members += fmt::format("{}\"n{:07}\":{{}}", m == 0 ? "" : ",", m);
  members += "}";
  std::vector<std::string> inventory;
  for (int i = 1; i <= kNodes; ++i) {
    const std::string host = fmt::format("10.8.0.{}", i);
    ASSERT_TRUE(cluster.CloneHost("192.0.2.13", host).OK());
    ASSERT_TRUE(cluster.WriteFile(host, "nodes.json", members).OK());
    inventory.push_back(fmt::format("big|root@{}||node|keys/k3", host));
  }
  ASSERT_TRUE(cluster.WriteInventory(inventory).OK());

  struct Limit {
    std::string ulimit_kib;  // "" for none
    bool must_report;
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::vector<Limit> limits = {{"", true}};
#else
  const std::vector<Limit> limits = {{"", true}, {"6000000", true}, {"400000", false}};
#endif
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.ulimit_kib);
    const std::string limit = l.ulimit_kib.empty() ? ":" : "ulimit -v " + l.ulimit_kib;
    platform::ProcessResult run = testsupport::Processes().Run(
        {"sh", "-c", limit + " && exec \"$@\"", "sh", sim::InspectorBinary(), "--config",
         cluster.InventoryPath(), "--env", "big", "--subsystem", "rqlite", "--format", "json",
         "--timeout", "2m"},
        cluster.Env(), platform::Deadline::After(std::chrono::minutes(4)));
    ASSERT_EQ(run.end, platform::ProcessEnd::kExited) << run.error << run.err;
    EXPECT_EQ(run.exit_status, 1) << run.err;
    const std::size_t body = run.out.find('{');
    if (body == std::string::npos) {
      EXPECT_FALSE(l.must_report) << run.out << run.err;
      EXPECT_EQ(run.err, "Error: out of memory\n");
      continue;
    }
    json doc = json::parse(run.out.substr(body), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run.out.substr(0, 200);
    std::size_t unreachable = 0;
    for (const json& check : doc["checks"]) {
      if (check.value("id", "") == "rqlite.node_reachable") ++unreachable;
    }
    // 64 members named per node, then one result for the rest.
    EXPECT_EQ(unreachable, std::size_t{kNodes} * 65) << run.err.substr(0, 4000);
  }
}

}  // namespace
