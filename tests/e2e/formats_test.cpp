// The machine formats of the built tool over simulated clusters: in every
// scenario the Prometheus text passes promtool's checks and the OpenMetrics
// text the OpenMetrics parser of python3-prometheus-client (each skipped
// without its tool, but not under CI=true), both hold the same samples, and
// they say what the JSON report says; the plugin's status, first line and
// detail match the run; the plugin convention's statuses for the endings
// without a report.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

PromtoolVerdict promtoolCheck(const std::string& promtool, const std::string& dir,
                              const std::string& text) {
  const std::string file = dir + "/velmo.prom";
  std::ofstream(file, std::ios::binary) << text;
  platform::ProcessResult r = testsupport::Processes().Run(
      {"sh", "-c", "exec \"$0\" check metrics <\"$1\"", promtool, file}, {},
      platform::Deadline::After(std::chrono::seconds(60)));
  return {r.end == platform::ProcessEnd::kExited ? r.exit_status : -1, r.out + r.err};
}

int metricValue(const std::string& status) {
  if (status == "pass") return 0;
  if (status == "skip") return 1;
  if (status == "warn") return 2;
  if (status == "fail") return 3;
  return 4;
}

// Whether /usr/bin/python3 has Debian's prometheus_client (package
// python3-prometheus-client).
bool havePythonClient() {
  platform::ProcessResult r = testsupport::Processes().Run(
      {"/usr/bin/python3", "-c", "import prometheus_client.openmetrics.parser"}, {},
      platform::Deadline::After(std::chrono::seconds(60)));
  return r.end == platform::ProcessEnd::kExited && r.exit_status == 0;
}

// The samples of `text` as the client library reads it (`kind`
// "openmetrics" or "prometheus"), one canonical line each; its exit status
// and, on an error, the parser's complaint.
PromtoolVerdict clientSamples(const std::string& kind, const std::string& dir,
                              const std::string& text) {
  const std::string file = dir + "/velmo." + kind;
  std::ofstream(file, std::ios::binary) << text;
  platform::ProcessResult r =
      testsupport::Processes().Run({"/usr/bin/python3", INSPECTOR_METRICS_SAMPLES, kind, file}, {},
                                   platform::Deadline::After(std::chrono::seconds(60)));
  return {r.end == platform::ProcessEnd::kExited ? r.exit_status : -1, r.out + r.err};
}

// The lines of `samples` but the two that differ from run to run.
std::string stableSamples(const std::string& samples) {
  std::string out;
  for (const std::string& line : linesOf(samples)) {
    if (line.rfind("velmo_inspect_run_", 0) != 0) out += line + "\n";
  }
  return out;
}

// A 0.0.4 sample line's label values, unescaped, by name; its value after
// the last space.
std::map<std::string, std::string> labelsOf(const std::string& line) {
  std::map<std::string, std::string> out;
  std::size_t i = line.find('{') + 1;
  while (i < line.size() && line[i] != '}') {
    const std::size_t eq = line.find('=', i);
    const std::string name = line.substr(i, eq - i);
    std::string value;
    for (i = eq + 2; line[i] != '"'; ++i) {
      if (line[i] == '\\') {
        ++i;
        value += line[i] == 'n' ? '\n' : line[i];
      } else {
        value += line[i];
      }
    }
    out[name] = value;
    i += line[i + 1] == ',' ? 2 : 1;
  }
  return out;
}

// "passed=P failed=F warned=W skipped=S duration=" from the JSON summary.
std::string perfCounts(const json& summary) {
  return "passed=" + std::to_string(summary.value("passed", -1)) +
         " failed=" + std::to_string(summary.value("failed", -1)) +
         " warned=" + std::to_string(summary.value("warned", -1)) +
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
  const bool python_client = havePythonClient();
  if (!python_client && ci != nullptr && std::string_view(ci) == "true") {
    ADD_FAILURE()
        << "/usr/bin/python3 lacks prometheus_client (CI=true): install python3-prometheus-client";
  }
  const std::string node2 = "ubuntu@192.0.2.12", node3 = "root@192.0.2.13";
  const std::string series_of = "velmo_inspect_check_status{env=\"devnet\",";
  const auto status_line = [&](const std::string& check, const std::string& node,
                               const std::string& severity, int value) {
    return series_of + "check=\"" + check + "\",node=\"" + node + "\",check_severity=\"" +
           severity + "\"} " + std::to_string(value);
  };
  const std::string reachable = status_line("rqlite.node_reachable", "192.0.2.11", "critical", 3);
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
       "VELMO INSPECT CRITICAL - 1 failed: rqlite.responsive on " + node2, 3, 2,
       {"velmo_inspect_node_up{env=\"devnet\",node=\"192.0.2.12\"} 0", status_line("rqlite.responsive", "192.0.2.12", "critical", 3),
        status_line("rqlite.raft_state", "192.0.2.12", "critical", 1)}},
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
       {reachable}},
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
       {status_line("wireguard.handshake", "192.0.2.12", "high", 2), status_line("wireguard.mesh", "192.0.2.12", "high", 3),
        "velmo_wireguard_peers{env=\"devnet\",node=\"192.0.2.12\"} 2",
        "velmo_wireguard_handshake_oldest_age_seconds{env=\"devnet\",node=\"192.0.2.12\"} 240",
        "velmo_wireguard_peer_handshake_age_seconds{env=\"devnet\",node=\"192.0.2.12\",peer=\"192.0.2.11\"} 35"}},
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
       {reachable, status_line("ssh.reachable", "gone\\\"\\\\\xef\xbf\xbd", "critical", 3),
        status_line("ssh.reachable", "n\\\"o\\\\de\xef\xbf\xbd", "critical", 0)}},
  };
  // clang-format on
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
    sim::Cluster& c = *made;
    sc.setup(c);
    const auto run = [&](const std::string& format) {
      std::vector<std::string> args = {"--config", c.InventoryPath(), "--env",
                                       "devnet",   "--format",        format};
      args.insert(args.end(), sc.args.begin(), sc.args.end());
      auto r = c.RunTool(args);
      EXPECT_TRUE(r.OK()) << r.error().message;
      return r.OK() ? r.value() : sim::ToolRun{};
    };

    // The JSON report is the reference.
    const sim::ToolRun reference = run("json");
    const json doc =
        json::parse(reference.out.substr(reference.out.find("\n{") + 1), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << reference.out;
    const json& summary = doc["summary"];
    std::vector<std::string> statuses;
    if (doc["checks"].is_array()) {
      for (const json& check : doc["checks"]) statuses.push_back(check.value("status", ""));
    }

    // The metrics: exit 0 whatever the checks found, promtool without a
    // word, one status series per check and node with the worst status of
    // its results there and a skip on every other node, the counts of the
    // summary, a node_up per node.
    const sim::ToolRun metrics = run("prometheus");
    EXPECT_EQ(metrics.exit_code, 0) << metrics.err;
    EXPECT_EQ(metrics.err, reference.err);
    if (!promtool.empty()) {
      const PromtoolVerdict verdict = promtoolCheck(promtool, c.Root(), metrics.out);
      EXPECT_EQ(verdict.exit_status, 0) << verdict.said << metrics.out;
      EXPECT_EQ(verdict.said, "") << metrics.out;
    }
    std::map<std::pair<std::string, std::string>, int> want_status;  // (check, host) -> worst
    if (doc["checks"].is_array()) {
      for (const json& check : doc["checks"]) {
        const std::string node = check.value("node", "");
        const auto key = std::pair{check.value("id", ""), node.substr(node.rfind('@') + 1)};
        const int value = metricValue(check.value("status", ""));
        want_status[key] = std::max(want_status.count(key) ? want_status[key] : 0, value);
      }
    }
    std::map<std::pair<std::string, std::string>, int> got_status;
    std::set<std::string> label_sets;
    std::size_t up = 0, node_up = 0;
    for (const std::string& line : linesOf(metrics.out)) {
      const std::size_t space = line.rfind(' ');
      if (line.rfind("velmo_inspect_node_up{", 0) == 0) {
        ++node_up;
        up += line.substr(space + 1) == "1" ? 1 : 0;
      }
      if (line.rfind("velmo_inspect_check_status{", 0) != 0) continue;
      EXPECT_TRUE(label_sets.insert(line.substr(0, space)).second) << "repeated: " << line;
      std::map<std::string, std::string> labels = labelsOf(line);
      got_status[{labels["check"], labels["node"]}] = std::stoi(line.substr(space + 1));
    }
    for (const auto& [key, value] : got_status) {
      const auto want = want_status.find(key);
      EXPECT_EQ(value, want == want_status.end() ? metricValue("skip") : want->second)
          << key.first << " on " << key.second;
    }
    for (const auto& [key, value] : want_status)
      EXPECT_EQ(got_status.count(key), 1u) << key.first << " on " << key.second;
    EXPECT_EQ(node_up, sc.nodes);
    EXPECT_EQ(up, sc.reached);
    for (const auto& [member, status] :
         {std::pair{"passed", "pass"}, std::pair{"warned", "warn"}, std::pair{"failed", "fail"},
          std::pair{"skipped", "skip"}}) {
      const std::string line = std::string("velmo_inspect_results{env=\"devnet\",status=\"") +
                               status + "\"} " + std::to_string(summary.value(member, -1)) + "\n";
      EXPECT_NE(metrics.out.find(line), std::string::npos) << line << metrics.out;
    }
    for (const std::string& line : sc.series)
      EXPECT_NE(metrics.out.find("\n" + line + "\n"), std::string::npos) << line;
    EXPECT_NE(
        metrics.out.find("velmo_inspect_nodes{env=\"devnet\"} " + std::to_string(sc.nodes) + "\n"),
        std::string::npos);
    EXPECT_NE(metrics.out.find("velmo_inspect_nodes_reached{env=\"devnet\"} " +
                               std::to_string(sc.reached) + "\n"),
              std::string::npos);

    // OpenMetrics: the strict parser takes it, with the same samples.
    const sim::ToolRun open = run("openmetrics");
    EXPECT_EQ(open.exit_code, 0) << open.err;
    EXPECT_TRUE(open.out.ends_with("\n# EOF\n"));
    if (python_client) {
      const PromtoolVerdict parsed = clientSamples("openmetrics", c.Root(), open.out);
      EXPECT_EQ(parsed.exit_status, 0) << parsed.said << open.out;
      const PromtoolVerdict plain = clientSamples("prometheus", c.Root(), metrics.out);
      EXPECT_EQ(plain.exit_status, 0) << plain.said;
      EXPECT_EQ(stableSamples(parsed.said), stableSamples(plain.said));
    }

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
    // The plugin's output within 4 KiB: measured values left out are
    // counted on the first line, result lines beyond the room by the last.
    const std::string counts =
        " nodes=" + std::to_string(sc.nodes) + " reached=" + std::to_string(sc.reached);
    EXPECT_TRUE(perf.ends_with(counts) || perf.find(counts + " omitted=") != std::string::npos)
        << first;
    EXPECT_LE(plugin.out.size(), 4096u);
    std::size_t not_passed = 0;
    for (const std::string& s : statuses) not_passed += s == "pass" ? 0 : 1;
    std::size_t listed = 0, more = 0, i = 1;
    for (; i < lines.size() && !lines[i].starts_with("| "); ++i) {
      if (lines[i].starts_with("... and ")) {
        more = std::stoul(lines[i].substr(8));
      } else {
        ++listed;
      }
      EXPECT_EQ(lines[i].find('|'), std::string::npos) << lines[i];
      for (unsigned char ch : lines[i]) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << lines[i];
    }
    EXPECT_EQ(listed + more, not_passed) << plugin.out;
    // Then the measured values, a line per node reached, the first opened by "| ".
    for (std::size_t perf_lines = 0; i < lines.size(); ++i, ++perf_lines) {
      EXPECT_TRUE(perf_lines == 0 ? lines[i].starts_with("| '") : lines[i].starts_with("'"))
          << lines[i];
      EXPECT_LT(perf_lines, sc.reached) << plugin.out;
    }
    const std::string text = first.substr(0, bar);
    EXPECT_EQ(text.find('|'), std::string::npos) << text;
    for (unsigned char ch : text) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << text;
  }
  if (promtool.empty())
    GTEST_SKIP() << "promtool not found on PATH: the metrics were not given to promtool";
  if (!python_client)
    GTEST_SKIP() << "no python3-prometheus-client: the OpenMetrics text was not parsed";
}

// The shipped alert rules: promtool finds them sound, and `promtool test
// rules` over the series the tool wrote for a scenario (each held for 40
// minutes, the run's time advancing a minute a run until 10 minutes, then
// standing still) fires each alert on the faulty node only: at 10 minutes
// those of the case, at 35 the disk filling too, at 30 the stale data. The
// annotations are left out of the rules' copy, since promtool compares
// them too; `check rules` reads their templates.
TEST(MachineFormats, TheShippedAlertRulesFireOnTheFaultyNodeOnly) {
  const std::string promtool = findPromtool();
  if (promtool.empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true")
      ADD_FAILURE() << "promtool not found on PATH (CI=true)";
    GTEST_SKIP() << "promtool not found on PATH: the alert rules were not tested";
  }
  const auto promtoolRun = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {promtool};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ProcessResult r =
        testsupport::Processes().Run(argv, {}, platform::Deadline::After(std::chrono::seconds(60)));
    return PromtoolVerdict{r.end == platform::ProcessEnd::kExited ? r.exit_status : -1,
                           r.out + r.err};
  };
  const PromtoolVerdict checked = promtoolRun({"check", "rules", INSPECTOR_ALERT_RULES});
  ASSERT_EQ(checked.exit_status, 0) << checked.said;

  using Labels = std::vector<std::pair<std::string, std::string>>;
  struct Expected {
    std::string alert;
    std::string at;  // the first eval time it fires at
    Labels labels;   // beside env and the rule's severity
    std::string severity = "page";
  };
  struct RuleCase {
    std::string name;
    ::Setup setup;
    std::vector<Expected> firing;
  };
  const std::string node1 = "192.0.2.11", node2 = "192.0.2.12", node3 = "192.0.2.13";
  const std::vector<RuleCase> cases = {
      {"healthy", [](sim::Cluster&) {}, {}},
      {"node down",
       [&](sim::Cluster& c) { ok(c.MarkDown(node2)); },
       {{"VelmoNodeNotUp", "10m", {{"node", node2}}},
        {"VelmoCriticalCheckFailing",
         "10m",
         {{"check", "ssh.reachable"}, {"node", node2}, {"check_severity", "critical"}}}}},
      {"disk and memory",
       [&](sim::Cluster& c) {
         ok(c.WriteFile(
             node3, "df-h.txt",
             "Filesystem      Size  Used Avail Use% Mounted on\n/dev/vda1        40G   38G    2G  95% /\n"));
         ok(c.WriteFile(
             node3, "free-m.txt",
             "               total        used        free      shared  buff/cache   available\n"
             "Mem:            3915        3800          15           9         100          50\n"));
         ok(c.WriteFile(
             node1, "df-h.txt",
             "Filesystem      Size  Used Avail Use% Mounted on\n/dev/vda1        40G   34G    6G  85% /\n"));
       },
       {{"VelmoDiskFull", "10m", {{"node", node3}}},
        {"VelmoMemoryHigh", "10m", {{"node", node3}}},
        {"VelmoDiskFilling", "35m", {{"node", node1}}, "ticket"}}},
      {"wireguard peer silent",
       [&](sim::Cluster& c) {
         ok(c.WriteFile(
             node2, "wg-show.txt",
             "interface: wg0\n  public key: SimulatedWireGuardKeyOfNode2AAAAAAAAAAAAAAA=\n\n"
             "peer: SimulatedWireGuardKeyOfNode1AAAAAAAAAAAAAAA=\n  allowed ips: 10.0.0.1/32\n"
             "  latest handshake: 10 minutes, 2 seconds ago\n\n"
             "peer: SimulatedWireGuardKeyOfNode3AAAAAAAAAAAAAAA=\n  allowed ips: 10.0.0.3/32\n"
             "  latest handshake: 43 seconds ago\n"));
       },
       {{"VelmoWireGuardPeerSilent", "10m", {{"node", node2}, {"peer", node1}}}}},
  };
  const std::vector<std::string> alerts = {
      "VelmoCriticalCheckFailing", "VelmoNodeNotUp",  "VelmoDiskFull",
      "VelmoDiskFilling",          "VelmoMemoryHigh", "VelmoWireGuardPeerSilent",
      "VelmoWireGuardPeersStale"};
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
  };
  for (const RuleCase& k : cases) {
    SCOPED_TRACE(k.name);
    const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
    sim::Cluster& c = *made;
    k.setup(c);
    auto r = c.RunTool({"--config", c.InventoryPath(), "--env", "devnet", "--all-checks",
                        "--format", "prometheus"});
    ASSERT_TRUE(r.OK()) << r.error().message;
    ASSERT_EQ(r.value().exit_code, 0) << r.value().err;

    // The rules without their annotations.
    std::ifstream rules_in(INSPECTOR_ALERT_RULES);
    std::string rules;
    std::size_t skip_deeper = std::string::npos;
    for (std::string line; std::getline(rules_in, line);) {
      const std::size_t indent = line.find_first_not_of(' ');
      if (skip_deeper != std::string::npos && indent != std::string::npos && indent > skip_deeper)
        continue;
      skip_deeper = std::string::npos;
      if (indent != std::string::npos && line.compare(indent, 12, "annotations:") == 0) {
        skip_deeper = indent;
        continue;
      }
      rules += line + "\n";
    }
    const std::string rules_copy = c.Root() + "/rules.yml";
    std::ofstream(rules_copy, std::ios::binary) << rules;

    std::string test = "rule_files: [" + quoted(rules_copy) +
                       "]\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n";
    for (const std::string& line : linesOf(r.value().out)) {
      if (line.empty() || line[0] == '#') continue;
      const std::size_t space = line.rfind(' ');
      const std::string series = line.substr(0, space);
      std::string value = line.substr(space + 1);
      if (value == "+Inf") value = "Inf";
      const std::string values = series.rfind("velmo_inspect_run_timestamp_seconds{", 0) == 0
                                     ? "0+60x10 600+0x30"
                                     : value + "+0x40";
      test += "      - series: " + quoted(series) + "\n        values: " + quoted(values) + "\n";
    }
    test += "    alert_rule_test:\n";
    const auto expect = [&](const std::string& alert, const std::string& at) {
      test +=
          "      - eval_time: " + at + "\n        alertname: " + alert + "\n        exp_alerts:";
      bool any = false;
      for (const Expected& e : k.firing) {
        if (e.alert != alert || (e.at != at && at != "35m")) continue;  // at 35 m still firing
        test += "\n          - exp_labels: {env: devnet, severity: " + e.severity;
        for (const auto& [name, text] : e.labels) test += ", " + name + ": " + quoted(text);
        test += "}";
        any = true;
      }
      test += any ? "\n" : " []\n";
    };
    for (const std::string& alert : alerts) {
      expect(alert, "10m");
      expect(alert, "35m");
    }
    test +=
        "      - eval_time: 10m\n        alertname: VelmoInspectStale\n        exp_alerts: []\n"
        "      - eval_time: 30m\n        alertname: VelmoInspectStale\n        exp_alerts:\n"
        "          - exp_labels: {env: devnet, severity: ticket}\n";
    const std::string test_file = c.Root() + "/rules_test.yml";
    std::ofstream(test_file, std::ios::binary) << test;
    const PromtoolVerdict tested = promtoolRun({"test", "rules", test_file});
    EXPECT_EQ(tested.exit_status, 0) << tested.said;
  }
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
  const std::string unknown_start =
      "VELMO INSPECT UNKNOWN - the run could not start (see standard error)\n";
  const Case cases[] = {
      {{"--format", "nagios", "--timeout", "5"},
       3,
       "VELMO INSPECT UNKNOWN - malformed command line (see standard error)\n"},
      {{"--bogus", "--format=nagios"},
       3,
       "VELMO INSPECT UNKNOWN - malformed command line (see standard error)\n"},
      {{"--format", "nagios", "--config", c.InventoryPath()}, 3, unknown_start},
      {{"--format", "nagios", "--config", c.Root() + "/none.conf", "--env", "devnet"},
       3,
       unknown_start},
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
// velmo_inspect_interrupted 1 in both texts.
TEST(MachineFormats, AnInterruptedRunSaysSo) {
  using namespace std::chrono_literals;
  struct Case {
    std::string format;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"json", {}}, {"json", {"--multiplex=false"}}, {"prometheus", {}}, {"openmetrics", {}}};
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
    // Every call made (the other nodes' last ones begun: one each in one
    // call per node, six and five probes in one call per probe, and the
    // hung node's first), then a little for their answers.
    const std::size_t calls = k.flags.empty() ? 3 : 12;
    for (auto since = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - since < 20s; std::this_thread::sleep_for(20ms)) {
      const auto made_calls = c.Calls();
      if (made_calls.OK() && made_calls.value().size() >= calls) break;
    }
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
  for (const auto& [format, want] :
       {std::pair{"json", 1}, std::pair{"prometheus", 1}, std::pair{"openmetrics", 1},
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
