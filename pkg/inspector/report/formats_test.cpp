// The metrics and the monitoring plugin reports over hand-made results:
// whole texts for a healthy run, failures, per-element results, hostile
// node text and no results; the plugin's status, its cut first line and
// its detail in the table's order.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/inspector/report/report.h"
#include "tests/support/wireguard_fixtures.h"

namespace inspector {
namespace {

using namespace std::chrono_literals;

RunFacts sampleFacts() {
  RunFacts f;
  f.env = "devnet";
  f.wall_duration = 1234567891ns;
  f.nodes_inspected = 3;
  f.nodes_reached = 2;
  f.finished = std::chrono::system_clock::time_point(1734700000s + 250ms);
  return f;
}

std::string metricsOf(const Results& r) {
  std::ostringstream out;
  PrintPrometheus(r, sampleFacts(), out);
  return out.str();
}

struct PluginRun {
  int status;
  std::string text;
};

PluginRun pluginOf(const Results& r) {
  std::ostringstream out;
  const int status = PrintNagios(r, sampleFacts(), out);
  return {status, out.str()};
}

// The families every run writes, with these counts.
std::string runFamilies(int pass, int warn, int fail, int skip) {
  return "# HELP velmo_inspect_run_timestamp_seconds Unix time at which the run finished its checks.\n"
         "# TYPE velmo_inspect_run_timestamp_seconds gauge\n"
         "velmo_inspect_run_timestamp_seconds{env=\"devnet\"} 1734700000.25\n"
         "# HELP velmo_inspect_run_duration_seconds Wall time of the whole run, from its start to the report.\n"
         "# TYPE velmo_inspect_run_duration_seconds gauge\n"
         "velmo_inspect_run_duration_seconds{env=\"devnet\"} 1.234\n"
         "# HELP velmo_inspect_nodes Nodes the run inspected.\n"
         "# TYPE velmo_inspect_nodes gauge\n"
         "velmo_inspect_nodes{env=\"devnet\"} 3\n"
         "# HELP velmo_inspect_nodes_reached Nodes the run inspected that a call got through to over SSH.\n"
         "# TYPE velmo_inspect_nodes_reached gauge\n"
         "velmo_inspect_nodes_reached{env=\"devnet\"} 2\n"
         "# HELP velmo_inspect_results Results of the run by status.\n"
         "# TYPE velmo_inspect_results gauge\n"
         "velmo_inspect_results{env=\"devnet\",status=\"pass\"} " +
         std::to_string(pass) +
         "\n"
         "velmo_inspect_results{env=\"devnet\",status=\"warn\"} " +
         std::to_string(warn) +
         "\n"
         "velmo_inspect_results{env=\"devnet\",status=\"fail\"} " +
         std::to_string(fail) +
         "\n"
         "velmo_inspect_results{env=\"devnet\",status=\"skip\"} " +
         std::to_string(skip) + "\n";
}

const std::string kInfoHead =
    "# HELP velmo_inspect_check_info Name, subsystem and fixed severity of each check of the run; always 1.\n"
    "# TYPE velmo_inspect_check_info gauge\n";
const std::string kStatusHead =
    "# HELP velmo_inspect_check_status Worst status of the check's results on the node: 0 pass, 1 skip (also: "
    "not judged there), 2 warn, 3 fail.\n"
    "# TYPE velmo_inspect_check_status gauge\n";
const std::string kPerf = "duration=1.234s nodes=3 reached=2\n";

CheckResult withElement(CheckResult r, std::string element) {
  r.Element = std::move(element);
  return r;
}

TEST(MachineReports, WholeTextsOfBothFormats) {
  struct Case {
    std::string name;
    std::vector<CheckResult> checks;
    std::string metrics;
    int status;
    std::string plugin;
  };
  const std::string info = "velmo_inspect_check_info{env=\"devnet\",";
  const std::string st = "velmo_inspect_check_status{env=\"devnet\",";
  const std::string hostile = "a\"b\\c\n\x1b[2J\xc2\x9b\xe2\x80\xae|\xff";
  const Case cases[] = {
      {"no results",
       {},
       runFamilies(0, 0, 0, 0),
       kPluginUnknown,
       "VELMO INSPECT UNKNOWN - no checks executed | passed=0 failed=0 warned=0 skipped=0 " +
           kPerf},
      {"healthy",
       {Pass("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "a@h1", "ok",
             Severity::Critical),
        Pass("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "a@h2", "ok",
             Severity::Critical),
        Pass("rqlite.quorum", "Quorum maintained", "rqlite", "", "reachable_voters=2/2",
             Severity::Critical)},
       runFamilies(3, 0, 0, 0) + kInfoHead + info +
           "check=\"rqlite.responsive\",name=\"RQLite HTTP endpoint responsive\",subsystem=\"rqlite\","
           "check_severity=\"critical\"} 1\n" +
           info +
           "check=\"rqlite.quorum\",name=\"Quorum maintained\",subsystem=\"rqlite\",check_severity=\"critical\"} 1\n" +
           kStatusHead + st +
           "check=\"rqlite.responsive\",node=\"a@h1\",check_severity=\"critical\"} 0\n" + st +
           "check=\"rqlite.responsive\",node=\"a@h2\",check_severity=\"critical\"} 0\n" + st +
           "check=\"rqlite.quorum\",node=\"\",check_severity=\"critical\"} 0\n",
       kPluginOK,
       "VELMO INSPECT OK - 3 passed | passed=3 failed=0 warned=0 skipped=0 " + kPerf},
      // One fixed severity per check, the catalogue's highest; statuses
      // ordered by badness.
      {"failures, warnings and skips",
       {Pass("rqlite.goroutines", "Goroutine count healthy", "rqlite", "a@h1", "goroutines=12",
             Severity::Medium),
        Fail("rqlite.goroutines", "Goroutine count healthy", "rqlite", "a@h2",
             "goroutines=1500 (high)", Severity::High),
        Warn("system.disk", "Root file system use below limits", "system", "a@h1", "85% used",
             Severity::High),
        Skip("system.memory", "Memory use below limits", "system", "a@h2", "no usable Mem: line",
             Severity::High)},
       runFamilies(1, 1, 1, 1) + kInfoHead + info +
           "check=\"rqlite.goroutines\",name=\"Goroutine count healthy\",subsystem=\"rqlite\","
           "check_severity=\"high\"} 1\n" +
           info +
           "check=\"system.disk\",name=\"Root file system use below limits\",subsystem=\"system\","
           "check_severity=\"high\"} 1\n" +
           info +
           "check=\"system.memory\",name=\"Memory use below limits\",subsystem=\"system\","
           "check_severity=\"high\"} 1\n" +
           kStatusHead + st +
           "check=\"rqlite.goroutines\",node=\"a@h1\",check_severity=\"high\"} 0\n" + st +
           "check=\"rqlite.goroutines\",node=\"a@h2\",check_severity=\"high\"} 3\n" + st +
           "check=\"system.disk\",node=\"a@h1\",check_severity=\"high\"} 2\n" + st +
           "check=\"system.memory\",node=\"a@h2\",check_severity=\"high\"} 1\n",
       kPluginCritical,
       "VELMO INSPECT CRITICAL - 1 failed, 1 warning: rqlite.goroutines on a@h2 | passed=1 failed=1 warned=1 "
       "skipped=1 " +
           kPerf +
           "FAIL [HIGH] rqlite.goroutines on a@h2: goroutines=1500 (high)\n"
           "WARN [HIGH] system.disk on a@h1: 85% used\n"
           "SKIP [HIGH] system.memory on a@h2: no usable Mem: line\n"},
      // The results of one check on one node make one series, their worst;
      // node texts that become the same label value are told apart by a
      // suffix in list order.
      {"per-element results",
       {withElement(Fail("rqlite.node_reachable", "Cluster node reachable", "rqlite", "a@h1",
                         "n2 is unreachable from this node", Severity::Critical),
                    "n2"),
        withElement(Fail("rqlite.node_reachable", "Cluster node reachable", "rqlite", "a@h1",
                         "n3 is unreachable from this node", Severity::Critical),
                    "n3"),
        withElement(
            Fail("rqlite.node_reachable", "Cluster node reachable", "rqlite", "a@h1",
                 "and 2 more members unreachable from this node: n4, n5", Severity::Critical),
            "(more)"),
        withElement(Warn("wireguard.handshake", "WireGuard peer handshake recent", "wireguard",
                         "a@h1", "peer 10.0.0.2: latest handshake 200 s ago", Severity::High),
                    "K="),
        withElement(Warn("wireguard.handshake", "WireGuard peer handshake recent", "wireguard",
                         "a@h1", "peer 10.0.0.2: latest handshake 200 s ago", Severity::High),
                    "K="),
        Fail("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "x@\xff", "down",
             Severity::Critical),
        Fail("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "x@\xfe", "down",
             Severity::Critical),
        Fail("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "x@\xef\xbf\xbd",
             "down", Severity::Critical)},
       runFamilies(0, 2, 6, 0) + kInfoHead + info +
           "check=\"rqlite.node_reachable\",name=\"Cluster node reachable\",subsystem=\"rqlite\","
           "check_severity=\"critical\"} 1\n" +
           info +
           "check=\"wireguard.handshake\",name=\"WireGuard peer handshake recent\",subsystem=\"wireguard\","
           "check_severity=\"high\"} 1\n" +
           info +
           "check=\"rqlite.responsive\",name=\"RQLite HTTP endpoint responsive\",subsystem=\"rqlite\","
           "check_severity=\"critical\"} 1\n" +
           kStatusHead + st +
           "check=\"rqlite.node_reachable\",node=\"a@h1\",check_severity=\"critical\"} 3\n" + st +
           "check=\"wireguard.handshake\",node=\"a@h1\",check_severity=\"high\"} 2\n" + st +
           "check=\"rqlite.responsive\",node=\"x@\xef\xbf\xbd\",check_severity=\"critical\"} 3\n" +
           st +
           "check=\"rqlite.responsive\",node=\"x@\xef\xbf\xbd#2\",check_severity=\"critical\"} 3\n" +
           st +
           "check=\"rqlite.responsive\",node=\"x@\xef\xbf\xbd#3\",check_severity=\"critical\"} 3\n",
       kPluginCritical,
       "VELMO INSPECT CRITICAL - 6 failed, 2 warnings: rqlite.node_reachable on a@h1, rqlite.node_reachable on "
       "a@h1, rqlite.node_reachable on a@h1, rqlite.responsive on x@\\xff, rqlite.responsive on x@\\xfe, "
       "rqlite.responsive on x@\xef\xbf\xbd | "
       "passed=0 failed=6 warned=2 skipped=0 " +
           kPerf +
           "FAIL [CRITICAL] rqlite.node_reachable on a@h1: n2 is unreachable from this node\n"
           "FAIL [CRITICAL] rqlite.node_reachable on a@h1: n3 is unreachable from this node\n"
           "FAIL [CRITICAL] rqlite.node_reachable on a@h1: and 2 more members unreachable from this node: n4, n5\n"
           "FAIL [CRITICAL] rqlite.responsive on x@\\xff: down\n"
           "FAIL [CRITICAL] rqlite.responsive on x@\\xfe: down\n"
           "FAIL [CRITICAL] rqlite.responsive on x@\xef\xbf\xbd: down\n"
           "WARN [HIGH] wireguard.handshake on a@h1: peer 10.0.0.2: latest handshake 200 s ago\n"
           "WARN [HIGH] wireguard.handshake on a@h1: peer 10.0.0.2: latest handshake 200 s ago\n"},
      // Label values: the format's three escapes, U+FFFD for invalid bytes,
      // visible escapes for what a terminal would act on. Plugin lines: the
      // table's escapes, and no "|".
      {"hostile node text",
       {withElement(Warn("wireguard.handshake", "WireGuard peer handshake recent", "wireguard",
                         hostile, "msg " + hostile, Severity::High),
                    hostile)},
       runFamilies(0, 1, 0, 0) + kInfoHead + info +
           "check=\"wireguard.handshake\",name=\"WireGuard peer handshake recent\",subsystem=\"wireguard\","
           "check_severity=\"high\"} 1\n" +
           kStatusHead + st +
           "check=\"wireguard.handshake\",node=\"a\\\"b\\\\c\\n\\\\x1b[2J\\\\u009b\\\\u202e|\xef\xbf\xbd\","
           "check_severity=\"high\"} 2\n",
       kPluginWarning,
       "VELMO INSPECT WARNING - 1 warning: wireguard.handshake on a\"b\\c\\x0a\\x1b[2J\\u009b\\u202e\\x7c\\xff | "
       "passed=0 failed=0 warned=1 skipped=0 " +
           kPerf +
           "WARN [HIGH] wireguard.handshake on a\"b\\c\\x0a\\x1b[2J\\u009b\\u202e\\x7c\\xff: msg "
           "a\"b\\c\\x0a\\x1b[2J\\u009b\\u202e\\x7c\\xff\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Results r;
    r.Duration = 5ms;
    r.Checks = c.checks;
    EXPECT_EQ(metricsOf(r), c.metrics);
    const PluginRun p = pluginOf(r);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.text, c.plugin);
  }
}

// An interrupted run's metrics say so after the node counts, with their
// HELP and TYPE lines; nothing else changes.
TEST(MachineReports, InterruptedRunIsASampleOfItsOwn) {
  RunFacts facts = sampleFacts();
  facts.interrupted = true;
  std::ostringstream out;
  PrintPrometheus(Results{}, facts, out);
  std::string want = runFamilies(0, 0, 0, 0);
  want.insert(
      want.find("# HELP velmo_inspect_results "),
      "# HELP velmo_inspect_interrupted 1 when a stop (SIGINT) cut the run short: the results cover "
      "what came before it.\n"
      "# TYPE velmo_inspect_interrupted gauge\n"
      "velmo_inspect_interrupted{env=\"devnet\"} 1\n");
  EXPECT_EQ(out.str(), want);
}

// The first line names the results that decide the status and stays short:
// whole entries while they fit, then "..."; a first entry too long for the
// line is cut at a character boundary.
TEST(MachineReports, PluginFirstLineIsCutShort) {
  struct Case {
    std::string name;
    std::vector<std::string> nodes;  // one failure of rqlite.responsive on each
    std::string summary;             // the first line up to " | "
  };
  std::vector<std::string> ten;
  for (int i = 10; i < 20; ++i) ten.emplace_back("ubuntu@192.0.2.").append(std::to_string(i));
  const std::string e =
      "r@" + std::string(163, 'x') + "\xc3\xa9" + std::string(20, 'y');  // the cut falls in the é
  const Case cases[] = {
      {"ten failures", ten,
       "VELMO INSPECT CRITICAL - 10 failed: rqlite.responsive on ubuntu@192.0.2.10, rqlite.responsive on "
       "ubuntu@192.0.2.11, rqlite.responsive on ubuntu@192.0.2.12, rqlite.responsive on ubuntu@192.0.2.13, ..."},
      {"one long node",
       {e},
       "VELMO INSPECT CRITICAL - 1 failed: rqlite.responsive on r@" + std::string(163, 'x') +
           "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Results r;
    for (const std::string& node : c.nodes) {
      r.Checks.push_back(Fail("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite",
                              node, "down", Severity::Critical));
    }
    const PluginRun p = pluginOf(r);
    EXPECT_EQ(p.status, kPluginCritical);
    EXPECT_EQ(p.text.substr(0, p.text.find(" | ")), c.summary);
  }
}

// The detail follows the table's order: worst first, grouped by subsystem.
TEST(MachineReports, PluginDetailInTheTablesOrder) {
  Results r;
  r.Checks = {
      Warn("rqlite.commit_applied_gap", "rqlite.commit_applied_gap", "rqlite", "a@h1", "gap=50",
           Severity::Critical),
      Fail("system.services", "system.services", "system", "a@h2", "caddy failed", Severity::High),
      Pass("rqlite.quorum", "rqlite.quorum", "rqlite", "", "ok", Severity::Critical),
      Skip("system.memory", "system.memory", "system", "a@h1", "no line", Severity::High),
      Fail("rqlite.responsive", "rqlite.responsive", "rqlite", "a@h3", "down", Severity::Critical),
  };
  // "WORD NAME (NODE)" of each line of the table that is not a pass.
  std::ostringstream table;
  PrintTable(r, table);
  std::vector<std::string> from_table;
  std::istringstream lines(table.str());
  for (std::string line; std::getline(lines, line);) {
    for (const char* word : {"  FAIL ", "  WARN ", "  SKIP "}) {
      if (line.rfind(word, 0) != 0) continue;
      const std::size_t name = line.find_first_not_of(' ', line.find(']') + 1);  // past the padding
      from_table.push_back(line.substr(2, 5) + line.substr(name));
    }
  }
  std::vector<std::string> from_plugin;
  std::istringstream plugin(pluginOf(r).text);
  std::string line;
  std::getline(plugin, line);  // the status line
  while (std::getline(plugin, line)) {
    const std::size_t name = line.find("] ") + 2;
    const std::size_t on = line.find(" on ", name);
    from_plugin.push_back(line.substr(0, 5) + line.substr(name, on - name) + " (" +
                          line.substr(on + 4, line.find(':', on) - on - 4) + ")");
  }
  EXPECT_EQ(from_plugin, from_table);
  EXPECT_EQ(from_plugin,
            (std::vector<std::string>{"FAIL rqlite.responsive (a@h3)",
                                      "WARN rqlite.commit_applied_gap (a@h1)",
                                      "FAIL system.services (a@h2)", "SKIP system.memory (a@h1)"}));
}

}  // namespace
}  // namespace inspector

namespace inspector {
namespace {

// A reached node with the host's figures, an RQLite follower's status and
// a wg0 whose one peer never shook hands.
NodeData measuredNode(std::string host, std::size_t line) {
  NodeData d;
  d.Node.User = "u";
  d.Node.Host = std::move(host);
  d.Node.Line = line;
  d.Reached = true;
  SystemData sys;
  sys.Memory = HostMemory{8000, 7700};
  sys.Disk = HostDisk{"79G", "67G", "12G", 85};
  d.System = sys;
  RQLiteStatus s;
  s.RaftState = "Follower";
  s.Term = 4;
  s.CommitIndex = 100;
  s.AppliedIndex = 95;
  s.FsmPending = 3;
  s.LastContact = "1.5s";
  s.Goroutines = 250;
  s.HeapAlloc = std::uint64_t{600} << 20;
  s.DBSize = 1 << 20;
  RQLiteData rq;
  rq.Responsive = true;
  rq.Status = s;
  d.RQLite = rq;
  d.WireGuard = testsupport::WireGuardRecord(
      true, "interface: wg0\n  public key: K1=\n\npeer: K2=\n  allowed ips: 10.0.0.2/32\n",
      "10.0.0.1");
  return d;
}

// Each measured value with the checks' thresholds, per node after the
// long text; a host's quote, "=" and "|" escaped; an unreached node has
// none.
TEST(MachineReports, PluginPerformanceDataOfTheMeasuredValues) {
  ClusterData data;
  data.Nodes["h'=|x"] = measuredNode("h'=|x", 1);
  NodeData down;
  down.Node.User = "u";
  down.Node.Host = "h2";
  down.Node.Line = 2;
  down.Reached = false;
  data.Nodes["h2"] = down;
  RunFacts facts = sampleFacts();
  facts.data = &data;
  Results r;
  r.Checks = {Fail("system.memory", "Memory use below limits", "system", "u@h'=|x", "used 96%",
                   Severity::High)};
  std::ostringstream out;
  EXPECT_EQ(PrintNagios(r, facts, out), kPluginCritical);
  const std::string node = "'h''\\x3d\\x7cx ";
  EXPECT_EQ(
      out.str(),
      "VELMO INSPECT CRITICAL - 1 failed: system.memory on u@h'=\\x7cx | passed=0 failed=1 warned=0 "
      "skipped=0 " +
          kPerf +
          "FAIL [HIGH] system.memory on u@h'=\\x7cx: used 96%\n"
          "| " +
          node + "memory'=96.25%;90;95;0;100 " + node + "disk'=85%;80;90;0;100 " + node +
          "rqlite gap'=5;2;100;0; " + node + "rqlite fsm_pending'=3;0;10;0; " + node +
          "rqlite last_contact'=1.5s;;;0; " + node + "rqlite goroutines'=250;199;999;0; " + node +
          "rqlite heap'=600MB;499;999;0; " + node + "rqlite db_size'=1048576B;;;0; " + node +
          "rqlite term'=4c;;;0; " + node + "rqlite commit_index'=100c;;;0; " + node +
          "rqlite applied_index'=95c;;;0; " + node + "wg stale_peers'=1;;0;0; " + node +
          "wg oldest_handshake'=U;;300;0;\n");
}

// The operator's levels, where the expectations file sets them, are the
// thresholds the performance data shows.
TEST(MachineReports, PluginPerformanceDataFollowsTheOperatorsLevels) {
  ClusterData data;
  data.Nodes["h1"] = measuredNode("h1", 1);
  RunFacts facts = sampleFacts();
  facts.data = &data;
  Expectations expect;
  expect.Thresholds.goroutines = {300, 2000};
  expect.Thresholds.disk_percent = {70, 85};
  facts.expectations = &expect;
  Results r;
  r.Checks = {Fail("system.disk", "Root file system use below limits", "system", "u@h1", "85%",
                   Severity::High)};
  std::ostringstream out;
  PrintNagios(r, facts, out);
  EXPECT_NE(out.str().find("'h1 rqlite goroutines'=250;299;1999;0;"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("'h1 disk'=85%;70;85;0;100"), std::string::npos) << out.str();
}

// Within 4 KiB whatever the run: the measured values go first, from the
// last, counted as omitted=N; then the result lines, the last of them
// counting the rest.
TEST(MachineReports, PluginOutputStaysWithinFourKiB) {
  ClusterData data;
  for (std::size_t i = 0; i < 200; ++i) {
    const std::string host = fmt::format("192.0.2.{:03}", i);
    data.Nodes[host] = measuredNode(host, i + 1);
  }
  RunFacts facts = sampleFacts();
  facts.data = &data;
  constexpr std::size_t kValuesPerNode = 13;
  for (const std::size_t failures : {std::size_t{3}, std::size_t{200}}) {
    SCOPED_TRACE(failures);
    Results r;
    for (std::size_t i = 0; i < failures; ++i) {
      r.Checks.push_back(Fail("system.memory", "Memory use below limits", "system",
                              fmt::format("u@192.0.2.{:03}", i), std::string(80, 'm'),
                              Severity::High));
    }
    std::ostringstream out;
    PrintNagios(r, facts, out);
    const std::string text = out.str();
    EXPECT_LE(text.size(), kPluginOutputBytes);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::size_t listed = 0, kept = 0, more = 0;
    bool in_perf = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      in_perf = in_perf || lines[i].starts_with("| ");
      if (in_perf) {
        for (std::size_t at = lines[i].find("'="); at != std::string::npos;
             at = lines[i].find("'=", at + 1))
          ++kept;
      } else if (lines[i].starts_with("... and ")) {
        more = std::stoul(lines[i].substr(8));
      } else {
        ++listed;
      }
    }
    EXPECT_EQ(listed + more, failures);
    const std::size_t omitted = 200 * kValuesPerNode - kept;
    EXPECT_TRUE(lines[0].ends_with(fmt::format(" reached=2 omitted={}", omitted))) << lines[0];
    if (failures == 3) {
      EXPECT_EQ(more, 0u);
      EXPECT_GT(kept, 0u);
      EXPECT_TRUE(lines[4].starts_with("| '192.0.2.000 memory'=96.25%")) << lines[4];
    } else {
      EXPECT_EQ(kept, 0u);
      EXPECT_GT(more, 0u);
    }
  }
}

}  // namespace
}  // namespace inspector

namespace inspector {
namespace {

std::string prometheusOf(const Results& r, const RunFacts& facts) {
  std::ostringstream out;
  PrintPrometheus(r, facts, out);
  return out.str();
}

// The values the checks read, per node; every node keeps every selected
// check's status series (a skip where it gave none) and its node_up; a
// probe cut short gives no values of its section.
TEST(MachineReports, MetricsOfTheMeasuredValues) {
  ClusterData data;
  data.Nodes["h1"] = measuredNode("h1", 1);
  NodeData down;
  down.Node.User = "u";
  down.Node.Host = "h2";
  down.Node.Line = 2;
  down.Reached = false;
  down.RQLite = RQLiteData{};
  data.Nodes["h2"] = down;
  NodeData cut = measuredNode("h3", 3);
  cut.Incomplete.push_back(
      {std::string(kSubsystemSystem), std::string(kSubsystemSystem), ProbeCut::kDeadline});
  data.Nodes["h3"] = cut;
  RunFacts facts = sampleFacts();
  facts.data = &data;
  facts.node_checks = {"rqlite.responsive", "rqlite.raft_state"};
  Results r;
  r.Checks = {
      Pass("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "u@h1", "ok",
           Severity::Critical),
      Fail("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "u@h2", "down",
           Severity::Critical),
      Warn("rqlite.raft_state", "Raft state valid", "rqlite", "u@h1", "odd", Severity::Critical)};
  const std::string text = prometheusOf(r, facts);
  const std::string st = "velmo_inspect_check_status{env=\"devnet\",check=";
  const auto node = [](std::string_view family, std::string_view host, std::string_view value) {
    return fmt::format("\n{}{{env=\"devnet\",node=\"{}\"}} {}\n", family, host, value);
  };
  for (const std::string& line : {
           "\n" + st + "\"rqlite.responsive\",node=\"h1\",check_severity=\"critical\"} 0\n",
           "\n" + st + "\"rqlite.responsive\",node=\"h2\",check_severity=\"critical\"} 3\n",
           "\n" + st + "\"rqlite.responsive\",node=\"h3\",check_severity=\"critical\"} 1\n",
           "\n" + st + "\"rqlite.raft_state\",node=\"h1\",check_severity=\"critical\"} 2\n",
           "\n" + st + "\"rqlite.raft_state\",node=\"h2\",check_severity=\"critical\"} 1\n",
           node("velmo_inspect_node_up", "h1", "1"),
           node("velmo_inspect_node_up", "h2", "0"),
           node("velmo_rqlite_responsive", "h2", "0"),
           node("velmo_node_memory_used_ratio", "h1", "0.9625"),
           node("velmo_node_memory_total_bytes", "h1", "8388608000"),
           node("velmo_node_disk_used_ratio", "h1", "0.85"),
           node("velmo_rqlite_commit_applied_gap", "h1", "5"),
           node("velmo_rqlite_last_contact_seconds", "h1", "1.5"),
           node("velmo_rqlite_heap_bytes", "h1", "629145600"),
           node("velmo_rqlite_leader", "h1", "0"),
           node("velmo_wireguard_peers", "h1", "1"),
           node("velmo_wireguard_peers_stale", "h1", "1"),
           node("velmo_wireguard_handshake_oldest_age_seconds", "h1", "+Inf"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  for (const std::string& absent :
       {node("velmo_rqlite_term", "h2", "0"), node("velmo_node_disk_used_ratio", "h3", "0.85")}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << text;
  }
}

// A mesh's per-peer series name the peer node by the host whose wg0
// address its allowed IPs cover, whatever its key; up to
// kMetricsPeerNodeBound nodes, none past it, the per-node figures always.
TEST(MachineReports, WireGuardPeerSeriesUpToTheBound) {
  for (const std::size_t n : {kMetricsPeerNodeBound, kMetricsPeerNodeBound + 1}) {
    SCOPED_TRACE(n);
    ClusterData data;
    for (std::size_t i = 0; i < n; ++i) {
      NodeData d;
      d.Node.User = "u";
      d.Node.Host = fmt::format("h{}", i);
      d.Node.Line = i + 1;
      d.Reached = true;
      std::string show = "interface: wg0\n  public key: SameKey=\n";
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i) continue;
        fmt::format_to(
            std::back_inserter(show),
            "\npeer: SameKey=\n  allowed ips: 10.1.{}.0/24\n  latest handshake: {} seconds ago\n",
            j, j + 1);
      }
      d.WireGuard = testsupport::WireGuardRecord(true, show, fmt::format("10.1.{}.7", i));
      data.Nodes[d.Node.Host] = d;
    }
    RunFacts facts = sampleFacts();
    facts.data = &data;
    const std::string text = prometheusOf(Results{}, facts);
    std::size_t per_peer = 0, per_node = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      per_peer += line.starts_with("velmo_wireguard_peer_handshake_age_seconds{") ? 1 : 0;
      per_node += line.starts_with("velmo_wireguard_peers{") ? 1 : 0;
    }
    EXPECT_EQ(per_node, n);
    EXPECT_EQ(per_peer, n <= kMetricsPeerNodeBound ? n * (n - 1) : 0);
    if (n <= kMetricsPeerNodeBound) {
      EXPECT_NE(
          text.find(
              "\nvelmo_wireguard_peer_handshake_age_seconds{env=\"devnet\",node=\"h3\",peer=\"h7\"} 8\n"),
          std::string::npos);
    }
  }
}

// OpenMetrics: TYPE, UNIT and HELP before each family's samples, the check
// info as an info family, "# EOF" last.
TEST(MachineReports, OpenMetricsText) {
  Results r;
  r.Checks = {Pass("rqlite.quorum", "Quorum maintained", "rqlite", "", "ok", Severity::Critical)};
  std::ostringstream out;
  PrintOpenMetrics(r, sampleFacts(), out);
  const std::string text = out.str();
  for (
      const std::string& part :
      {std::string(
           "# TYPE velmo_inspect_run_duration_seconds gauge\n"
           "# UNIT velmo_inspect_run_duration_seconds seconds\n"
           "# HELP velmo_inspect_run_duration_seconds Wall time of the whole run, from its start to the "
           "report.\n"
           "velmo_inspect_run_duration_seconds{env=\"devnet\"} 1.234\n"),
       std::string(
           "# TYPE velmo_inspect_check info\n"
           "# HELP velmo_inspect_check Name, subsystem and fixed severity of each check of the run; always "
           "1.\n"
           "velmo_inspect_check_info{env=\"devnet\",check=\"rqlite.quorum\",name=\"Quorum maintained\","
           "subsystem=\"rqlite\",check_severity=\"critical\"} 1\n"
           "# TYPE velmo_inspect_check_status gauge\n")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << text;
  }
  EXPECT_TRUE(text.ends_with("check_severity=\"critical\"} 0\n# EOF\n")) << text;
}

}  // namespace
}  // namespace inspector
