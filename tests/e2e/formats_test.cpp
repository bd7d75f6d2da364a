// The machine formats of the built tool over simulated clusters: in every
// scenario the metrics pass promtool's checks (skipped without promtool,
// but not under CI=true) and say what the JSON report says, and the plugin's status, first line and detail match the run; the
// plugin convention's statuses for the endings without a report.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "tests/sim/sim.h"
#include "tests/support/processes.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// promtool on PATH, or "" when there is none.
std::string findPromtool() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/promtool";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// What `promtool check metrics` says of `text`: its exit status and all it
// printed (problems and lint warnings alike).
struct PromtoolVerdict {
  int exit_status = -1;
  std::string said;
};

PromtoolVerdict promtoolCheck(const std::string& promtool, const std::string& dir, const std::string& text) {
  const std::string file = dir + "/velmo.prom";
  std::ofstream(file, std::ios::binary) << text;
  platform::ProcessResult r = testsupport::Processes().Run(
      {"sh", "-c", "exec \"$0\" check metrics <\"$1\"", promtool, file}, {},
      platform::Deadline::After(std::chrono::seconds(60)));
  return {r.end == platform::ProcessEnd::kExited ? r.exit_status : -1, r.out + r.err};
}

int metricValue(const std::string& status) {
  if (status == "pass") return 0;
  if (status == "warn") return 1;
  if (status == "fail") return 2;
  if (status == "skip") return 3;
  return 4;
}

// "passed=P failed=F warned=W skipped=S duration=" from the JSON summary.
std::string perfCounts(const json& summary) {
  return "passed=" + std::to_string(summary.value("passed", -1)) + " failed=" +
         std::to_string(summary.value("failed", -1)) + " warned=" + std::to_string(summary.value("warned", -1)) +
         " skipped=" + std::to_string(summary.value("skipped", -1)) + " duration=";
}

using Setup = std::function<void(sim::Cluster&)>;

struct Scenario {
  std::string name;
  Setup setup;
  std::vector<std::string> args;
  int plugin_status;
  std::string summary;  // the plugin's first line before " | "
  std::size_t nodes, reached;
  std::vector<std::string> series = {};  // lines the metrics must hold
};

void ok(const sim::Status& s) { ASSERT_TRUE(s.OK()) << s.message(); }

// Text that a compromised node answers with (JSON-escaped): terminal
// control, a quote, a backslash, a line feed and a "|".
const std::string kHostileJSON = R"("q\"b\\s\n\u001b[2J\u0007\u009b\u202e|x")";

// Seventy members that node1 cannot reach, two of whose keys become the
// same label value (an escape character and the text "\x1b").
std::string unreachableMembers() {
  std::string doc = R"({"node1":{"id":"node1","reachable":true,"leader":true,"voter":true})";
  for (int i = 0; i < 70; ++i) {
    doc += ",\"m" + std::to_string(100 + i) + R"(":{"reachable":false,"error":"timeout"})";
  }
  doc += R"(,"\u001b":{"reachable":false},"\\x1b":{"reachable":false}})";
  return doc;
}

TEST(MachineFormats, EveryScenarioAsMetricsAndAsAPlugin) {
  // Without promtool everything else is still checked; under CI it must be there.
  const std::string promtool = findPromtool();
  const char* ci = std::getenv("CI");
  if (promtool.empty() && ci != nullptr && std::string_view(ci) == "true") {
    ADD_FAILURE() << "promtool not found on PATH (CI=true): install package prometheus";
  }
  const std::string node2 = "ubuntu@192.0.2.12", node3 = "root@192.0.2.13";
  const std::string series_of = "velmo_inspect_check_status{env=\"devnet\",";
  const std::string reachable = series_of + "check=\"rqlite.node_reachable\",node=\"ubuntu@192.0.2.11\",element=\"";
  // A table laid out by hand, one scenario a row.
  // clang-format off
  const std::vector<Scenario> scenarios = {
      {"healthy", [](sim::Cluster&) {}, {}, 0, "VELMO INSPECT OK - 60 passed", 3, 3},
      {"healthy, all checks", [](sim::Cluster&) {}, {"--all-checks"}, 0, "VELMO INSPECT OK - 101 passed", 3, 3},
      {"lagging follower",
       [](sim::Cluster& c) { ok(c.SetJSON("192.0.2.13", "status.json", "/store/raft/commit_index", "48262")); },
       {"--subsystem", "rqlite"}, 1, "VELMO INSPECT WARNING - 1 warning: rqlite.commit_applied_gap on " + node3, 3,
       3},
      {"node down", [](sim::Cluster& c) { ok(c.MarkDown("192.0.2.12")); }, {}, 2,
       "VELMO INSPECT CRITICAL - 1 failed: rqlite.responsive on " + node2, 3, 2},
      {"wrong password", [](sim::Cluster& c) { ok(c.RequirePassword("192.0.2.12", "other")); },
       {"--all-checks"}, 2, "VELMO INSPECT CRITICAL - 1 failed: ssh.reachable on " + node2, 3, 2},
      {"rqlite stopped, unit inactive",
       [](sim::Cluster& c) {
         ok(c.StopRQLite("192.0.2.11"));
         ok(c.SetUnit("192.0.2.13", "zelnar-olric", "failed"));
       },
       {"--all-checks"}, 2,
       "VELMO INSPECT CRITICAL - 2 failed: rqlite.responsive on ubuntu@192.0.2.11, olric.active on " + node3, 3, 3},
      {"connect timeout", [](sim::Cluster& c) { ok(c.SetConnectTimeout("192.0.2.13", 2)); },
       {"--subsystem", "rqlite,olric"}, 2, "VELMO INSPECT CRITICAL - 1 failed: rqlite.responsive on " + node3, 3, 2},
      {"nothing selected", [](sim::Cluster&) {}, {"--subsystem", ""}, 3,
       "VELMO INSPECT UNKNOWN - no checks executed", 3, 0},
      {"some hosts", [](sim::Cluster&) {}, {"--subsystem", "rqlite", "--hosts", "*.12,root@*"}, 0,
       "VELMO INSPECT OK - 42 passed, 1 skipped", 2, 2},
      {"many unreachable members",
       [](sim::Cluster& c) { ok(c.WriteFile("192.0.2.11", "nodes.json", unreachableMembers())); },
       {"--subsystem", "rqlite"}, 2,
       "VELMO INSPECT CRITICAL - 66 failed: rqlite.node_reachable on ubuntu@192.0.2.11, rqlite.node_reachable on "
       "ubuntu@192.0.2.11, rqlite.node_reachable on ubuntu@192.0.2.11, rqlite.node_reachable on ubuntu@192.0.2.11, ...",
       3, 3,
       {reachable + "\\\\x1b\"} 2", reachable + "\\\\x1b#2\"} 2", reachable + "m100\"} 2",
        reachable + "m161\"} 2", reachable + "(more)\"} 2"}},
      {"wireguard peers and pairs",
       [](sim::Cluster& c) {
         // node2 lacks node3 as a peer, names node1's key twice, one
         // handshake stale.
         ok(c.WriteFile("192.0.2.12", "wg-show.txt",
                        "interface: wg0\n  public key: SimulatedWireGuardKeyOfNode2AAAAAAAAAAAAAAA=\n\n"
                        "peer: SimulatedWireGuardKeyOfNode1AAAAAAAAAAAAAAA=\n  allowed ips: 10.0.0.1/32\n"
                        "  latest handshake: 35 seconds ago\n  persistent keepalive: every 25 seconds\n\n"
                        "peer: SimulatedWireGuardKeyOfNode1AAAAAAAAAAAAAAA=\n  allowed ips: 10.0.9.1/32\n"
                        "  latest handshake: 4 minutes ago\n  persistent keepalive: every 25 seconds\n"));
       },
       {"--all-checks", "--subsystem", "wg"}, 2,
       "VELMO INSPECT CRITICAL - 1 failed, 1 warning: wireguard.mesh on " + node2, 3, 3,
       {series_of + "check=\"wireguard.handshake\",node=\"" + node2 +
            "\",element=\"SimulatedWireGuardKeyOfNode1AAAAAAAAAAAAAAA=\"} 0",
        series_of + "check=\"wireguard.handshake\",node=\"" + node2 +
            "\",element=\"SimulatedWireGuardKeyOfNode1AAAAAAAAAAAAAAA=#2\"} 1",
        series_of + "check=\"wireguard.mesh\",node=\"" + node2 + "\",element=\"" + node3 + "\"} 2"}},
      {"hostile node text",
       [](sim::Cluster& c) {
         for (const char* pointer : {"/build/version", "/store/leader/node_id", "/store/raft/state"}) {
           ok(c.SetJSON("192.0.2.11", "status.json", pointer, kHostileJSON));
         }
         ok(c.WriteFile("192.0.2.11", "nodes.json",
                        "{" + kHostileJSON + R"(:{"reachable":false,"error":)" + kHostileJSON + "}}"));
         // A node whose host holds quotes, a backslash and a byte that is
         // not UTF-8, and one such host that does not resolve.
         ok(c.CloneHost("192.0.2.13", "n\"o\\de\xff"));
         ok(c.WriteInventory({"devnet|ubuntu@192.0.2.11||nameserver|keys/k1", "devnet|ubuntu@192.0.2.12|s3cret|node",
                              "devnet|root@n\"o\\de\xff||node|keys/k3", "devnet|root@gone\"\\\xfe||node|keys/k3"}));
       },
       {"--all-checks"}, 2,
       "VELMO INSPECT CRITICAL - 12 failed, 1 warning: rqlite.leader_agreement, rqlite.node_reachable on "
       "ubuntu@192.0.2.11, rqlite.num_peers on ubuntu@192.0.2.11, rqlite.num_peers on ubuntu@192.0.2.12, ...",
       4, 3,
       {reachable + "q\\\"b\\\\s\\n\\\\x1b[2J\\\\x07\\\\u009b\\\\u202e|x\"} 2",
        series_of + "check=\"ssh.reachable\",node=\"root@gone\\\"\\\\\xef\xbf\xbd\",element=\"\"} 2",
        series_of + "check=\"ssh.reachable\",node=\"root@n\\\"o\\\\de\xef\xbf\xbd\",element=\"\"} 0"}},
  };
  // clang-format on
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
    sim::Cluster& c = *made;
    sc.setup(c);
    const auto run = [&](const std::string& format) {
      std::vector<std::string> args = {"--config", c.InventoryPath(), "--env", "devnet", "--format", format};
      args.insert(args.end(), sc.args.begin(), sc.args.end());
      auto r = c.RunTool(args);
      EXPECT_TRUE(r.OK()) << r.error().message;
      return r.OK() ? r.value() : sim::ToolRun{};
    };

    // The JSON report is the reference.
    const sim::ToolRun reference = run("json");
    const json doc = json::parse(reference.out.substr(reference.out.find("\n{") + 1), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << reference.out;
    const json& summary = doc["summary"];
    std::vector<std::string> statuses;
    if (doc["checks"].is_array()) {
      for (const json& check : doc["checks"]) statuses.push_back(check.value("status", ""));
    }

    // The metrics: exit 0 whatever the checks found, promtool without a
    // word, one series per result with its status and a label set of its
    // own, the counts of the summary.
    const sim::ToolRun metrics = run("openmetrics");
    EXPECT_EQ(metrics.exit_code, 0) << metrics.err;
    EXPECT_EQ(metrics.err, reference.err);
    if (!promtool.empty()) {
      const PromtoolVerdict verdict = promtoolCheck(promtool, c.Root(), metrics.out);
      EXPECT_EQ(verdict.exit_status, 0) << verdict.said << metrics.out;
      EXPECT_EQ(verdict.said, "") << metrics.out;
    }
    std::vector<std::string> values;
    std::set<std::string> label_sets;
    const std::string series = "velmo_inspect_check_status{";
    for (const std::string& line : linesOf(metrics.out)) {
      if (line.rfind(series, 0) != 0) continue;
      const std::size_t space = line.rfind(' ');
      values.push_back(line.substr(space + 1));
      EXPECT_TRUE(label_sets.insert(line.substr(0, space)).second) << "repeated: " << line;
    }
    std::vector<std::string> want_values;
    for (const std::string& s : statuses) want_values.push_back(std::to_string(metricValue(s)));
    EXPECT_EQ(values, want_values);
    for (const auto& [member, status] : {std::pair{"passed", "pass"}, std::pair{"warned", "warn"},
                                         std::pair{"failed", "fail"}, std::pair{"skipped", "skip"}}) {
      const std::string line = std::string("velmo_inspect_results{env=\"devnet\",status=\"") + status + "\"} " +
                               std::to_string(summary.value(member, -1)) + "\n";
      EXPECT_NE(metrics.out.find(line), std::string::npos) << line << metrics.out;
    }
    for (const std::string& line : sc.series) EXPECT_NE(metrics.out.find("\n" + line + "\n"), std::string::npos) << line;
    EXPECT_NE(metrics.out.find("velmo_inspect_nodes{env=\"devnet\"} " + std::to_string(sc.nodes) + "\n"),
              std::string::npos);
    EXPECT_NE(metrics.out.find("velmo_inspect_nodes_reached{env=\"devnet\"} " + std::to_string(sc.reached) + "\n"),
              std::string::npos);

    // The plugin: its status, the first line, a detail line per result that
    // is not a pass, no control byte and no "|" in any text.
    const sim::ToolRun plugin = run("nagios");
    EXPECT_EQ(plugin.exit_code, sc.plugin_status) << plugin.out;
    EXPECT_EQ(plugin.err, reference.err);
    const std::vector<std::string> lines = linesOf(plugin.out);
    ASSERT_FALSE(lines.empty());
    const std::string& first = lines[0];
    const std::size_t bar = first.find(" | ");
    ASSERT_NE(bar, std::string::npos) << first;
    EXPECT_EQ(first.substr(0, bar), sc.summary);
    const std::string perf = first.substr(bar + 3);
    EXPECT_EQ(perf.substr(0, perf.find("duration=") + 9), perfCounts(summary)) << first;
    EXPECT_TRUE(perf.ends_with(" nodes=" + std::to_string(sc.nodes) + " reached=" + std::to_string(sc.reached)))
        << first;
    std::size_t not_passed = 0;
    for (const std::string& s : statuses) not_passed += s == "pass" ? 0 : 1;
    EXPECT_EQ(lines.size(), 1 + not_passed) << plugin.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string text = i == 0 ? first.substr(0, bar) : lines[i];
      EXPECT_EQ(text.find('|'), std::string::npos) << text;
      for (unsigned char ch : text) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << text;
    }
  }
  if (promtool.empty()) GTEST_SKIP() << "promtool not found on PATH: the metrics were not given to promtool";
}

// The plugin convention's statuses where no report is written: a bad flag
// and a missing --env are UNKNOWN, a report that cannot be written too;
// the metrics keep the statuses of today for these endings.
TEST(MachineFormats, EndingsWithoutAReport) {
  const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
  sim::Cluster& c = *made;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  const std::string unknown_start = "VELMO INSPECT UNKNOWN - the run could not start (see standard error)\n";
  const Case cases[] = {
      {{"--format", "nagios", "--timeout", "5"}, 3,
       "VELMO INSPECT UNKNOWN - malformed command line (see standard error)\n"},
      {{"--bogus", "--format=nagios"}, 3, "VELMO INSPECT UNKNOWN - malformed command line (see standard error)\n"},
      {{"--format", "nagios", "--config", c.InventoryPath()}, 3, unknown_start},
      {{"--format", "nagios", "--config", c.Root() + "/none.conf", "--env", "devnet"}, 3, unknown_start},
      {{"--format", "openmetrics", "--timeout", "5"}, 2, ""},
      {{"--format", "openmetrics", "--config", c.InventoryPath()}, 1, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.args));
    auto r = c.RunTool(k.args);
    ASSERT_TRUE(r.OK()) << r.error().message;
    EXPECT_EQ(r.value().exit_code, k.exit_code) << r.value().err;
    EXPECT_EQ(r.value().out, k.out);
  }
  for (const auto& [format, want] : {std::pair{"nagios", 3}, std::pair{"openmetrics", 1}}) {
    SCOPED_TRACE(format);
    platform::ProcessResult r = testsupport::Processes().Run(
        {"sh", "-c", "exec \"$0\" --config \"$1\" --env devnet --format \"$2\" >/dev/full",
         sim::InspectorBinary(), c.InventoryPath(), format},
        c.Env(), platform::Deadline::After(std::chrono::seconds(60)));
    EXPECT_EQ(r.end, platform::ProcessEnd::kExited) << r.error;
    EXPECT_EQ(r.exit_status, want);
    EXPECT_EQ(r.err, std::string(sim::kNotJudgedByDefault) +
                         "Error writing the report: No space left on device\n");
  }
}

// The first SIGINT while a node hangs: the JSON document marks itself
// partial and names that node alone, in both transports; the metrics get
// velmo_inspect_interrupted 1.
TEST(MachineFormats, AnInterruptedRunSaysSo) {
  using namespace std::chrono_literals;
  struct Case {
    std::string format;
    std::vector<std::string> flags;
  };
  const Case cases[] = {{"json", {}}, {"json", {"--multiplex=false"}}, {"openmetrics", {}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.format + testing::PrintToString(k.flags));
    const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
    sim::Cluster& c = *made;
    const std::string hung = "192.0.2.12";
    ASSERT_TRUE(c.MarkHanging(hung).OK());
    const std::string pidfile = c.Root() + "/tool.pid";
    std::vector<std::string> argv = {"sh",
                                     "-c",
                                     "echo $$ > \"$0\"; exec \"$@\"",
                                     pidfile,
                                     sim::InspectorBinary(),
                                     "--config",
                                     c.InventoryPath(),
                                     "--env",
                                     "devnet",
                                     "--format",
                                     k.format};
    argv.insert(argv.end(), k.flags.begin(), k.flags.end());
    platform::ProcessResult r;
    std::jthread tool(
        [&] { r = testsupport::Processes().Run(argv, c.Env(), platform::Deadline::After(2min)); });
    const pid_t pid = c.WaitForCallTo(pidfile, hung);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    tool.join();
    EXPECT_EQ(r.exit_status, 130) << r.err;
    if (k.format == "json") {
      const json doc = json::parse(r.out.substr(r.out.find("\n{") + 1), nullptr, false);
      ASSERT_TRUE(doc.is_object()) << r.out;
      EXPECT_EQ(doc.value("interrupted", false), true) << r.out;
      EXPECT_EQ(doc["interrupted_nodes"], json::array({"ubuntu@" + hung})) << r.out;
    } else {
      EXPECT_NE(r.out.find("\nvelmo_inspect_interrupted{env=\"devnet\"} 1\n"), std::string::npos)
          << r.out;
    }
  }
}

// A reader gone before the report (a closed pipe, as after `| head -c 100`):
// the JSON, the metrics and the plugin's lines are lost, exit 1 (UNKNOWN
// for the plugin) without a word; the table keeps the checks' status.
TEST(MachineFormats, AClosedPipeFailsEveryFormatButTheTable) {
  const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
  sim::Cluster& c = *made;
  const std::string fifo = c.Root() + "/out.fifo";
  for (const auto& [format, want] : {std::pair{"json", 1}, std::pair{"openmetrics", 1},
                                     std::pair{"nagios", 3}, std::pair{"table", 0}}) {
    SCOPED_TRACE(format);
    // Standard output a pipe whose one reader closed it before the tool
    // started: every write fails with EPIPE.
    platform::ProcessResult r = testsupport::Processes().Run(
        {"sh", "-c",
         "mkfifo \"$0\" && exec 3<>\"$0\" 4>\"$0\" 3<&- && rm \"$0\" && exec \"$@\" >&4 4>&-", fifo,
         sim::InspectorBinary(), "--config", c.InventoryPath(), "--env", "devnet", "--format",
         format},
        c.Env(), platform::Deadline::After(std::chrono::seconds(60)));
    EXPECT_EQ(r.end, platform::ProcessEnd::kExited) << r.error;
    EXPECT_EQ(r.exit_status, want);
    EXPECT_EQ(r.err, sim::kNotJudgedByDefault);
  }
}

}  // namespace
