// The built tool as operators and scripts meet it: exit statuses, error
// lines and reports, against the node simulator.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "tests/sim/sim.h"
#include "tests/support/processes.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override { cluster_ = sim::NewCluster("healthy"); }

  sim::ToolRun Run(std::vector<std::string> args) {
    auto run = cluster_->RunTool(args);
    EXPECT_TRUE(run.OK()) << run.error().message;
    return run.OK() ? run.value() : sim::ToolRun{};
  }

  sim::ToolRun RunDevnet(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--config", cluster_->InventoryPath(), "--env", "devnet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  // The JSON report of a run over devnet, parsed back.
  json RunJSON(std::vector<std::string> extra, int want_exit) {
    extra.insert(extra.end(), {"--format", "json"});
    sim::ToolRun r = RunDevnet(extra);
    EXPECT_EQ(r.exit_code, want_exit) << r.out << r.err;
    // The headline, then the document.
    EXPECT_EQ(r.out.rfind("Inspecting 3 devnet nodes", 0), 0u) << r.out;
    std::size_t body = r.out.find("...\n\n{");
    EXPECT_NE(body, std::string::npos) << r.out;
    json doc = json::parse(body == std::string::npos ? "" : r.out.substr(body + 5), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
  }

  std::unique_ptr<sim::Cluster> cluster_;
};

// The results of `doc` with identifier `id` (and node `node`, when given).
std::vector<json> find(const json& doc, const std::string& id, const std::string& node = "") {
  std::vector<json> out;
  if (!doc.contains("checks") || !doc["checks"].is_array()) return out;
  for (const json& c : doc["checks"]) {
    if (c.value("id", "") == id && (node.empty() || c.value("node", "") == node)) out.push_back(c);
  }
  return out;
}

// After a run: nothing it started is left.
void expectNothingLeft(const sim::Cluster& cluster) {
  std::vector<pid_t> left = testsupport::ProcessesWithEnv("INSPECTOR_SIM_ROOT=" + cluster.Root());
  EXPECT_TRUE(left.empty()) << "left behind: " << testing::PrintToString(left);
}

TEST_F(EndToEnd, CommandLineAndStartErrors) {
  sim::ToolRun help = Run({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err.rfind("Usage: velmo inspect [flags]\n\n", 0), 0u) << help.err;

  sim::ToolRun bad = Run({"--env", "devnet", "--timeout", "5"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(
      bad.err.rfind("invalid value \"5\" for flag -timeout: parse error\nUsage: velmo inspect", 0),
      0u)
      << bad.err;

  sim::ToolRun no_env = Run({"--config", cluster_->InventoryPath()});
  EXPECT_EQ(no_env.exit_code, 1);
  EXPECT_EQ(no_env.err, "Error: --env is required (devnet, testnet)\n");

  sim::ToolRun no_nodes = Run({"--config", cluster_->InventoryPath(), "--env", "prod"});
  EXPECT_EQ(no_nodes.exit_code, 1);
  EXPECT_EQ(
      no_nodes.err,
      "Error: no nodes found for environment \"prod\"\nknown environments: devnet, testnet\n");

  sim::ToolRun no_file = Run({"--config", cluster_->Root() + "/none.conf", "--env", "devnet"});
  EXPECT_EQ(no_file.exit_code, 1);
  EXPECT_EQ(no_file.err, "Error loading config: open config: open " + cluster_->Root() +
                             "/none.conf: No such file or directory\n");

  ASSERT_TRUE(cluster_->Calls().OK());
  EXPECT_TRUE(cluster_->Calls().value().empty()) << "no run above may reach a node";
}

TEST_F(EndToEnd, HealthyClusterPassesEverything) {
  json doc = RunJSON({}, 0);
  ASSERT_TRUE(doc.contains("summary")) << doc.dump();
  const json& s = doc["summary"];
  EXPECT_EQ(s["failed"].get<int>(), 0) << doc.dump(2);
  EXPECT_EQ(s["warned"].get<int>(), 0) << doc.dump(2);
  EXPECT_EQ(s["skipped"].get<int>(), 0) << doc.dump(2);
  EXPECT_EQ(s["total"].get<std::size_t>(), doc["checks"].size());

  auto one = [&](const std::string& id, const std::string& message) {
    std::vector<json> got = find(doc, id);
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(got[0]["status"].get<std::string>(), "pass") << id;
    EXPECT_EQ(got[0]["message"].get<std::string>(), message) << id;
    EXPECT_FALSE(got[0].contains("node")) << id;
  };
  one("rqlite.single_leader", "leader=ubuntu@192.0.2.11");
  one("rqlite.term_consistent", "term=3 across 3 nodes");
  one("rqlite.leader_agreement", "leader_id=node1");
  one("rqlite.quorum", "reachable_voters=3/3 quorum_needed=2");
  // Every node answered and was judged, the term read from the real field.
  for (const char* node : {"ubuntu@192.0.2.11", "ubuntu@192.0.2.12", "root@192.0.2.13"}) {
    EXPECT_EQ(find(doc, "rqlite.responsive", node).size(), 1u) << node;
    std::vector<json> term = find(doc, "rqlite.log_term_match", node);
    ASSERT_EQ(term.size(), 1u) << node;
    EXPECT_EQ(term[0]["message"].get<std::string>(), "term=3 last_log_term=3") << node;
  }
}

TEST_F(EndToEnd, HealthyClusterTableAndProbes) {
  sim::ToolRun r = RunDevnet({"--verbose", "--timeout", "20s"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, sim::kNotJudgedByDefault);
  const std::string head =
      "Inspecting 3 devnet nodes...\n\n"
      "Collecting data from 3 nodes (timeout: 20s)...\n"
      "Collection complete in ";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_NE(r.out.find("\n## RQLITE\n" + std::string(70, '-') + "\n  OK [CRITICAL] "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nSummary: "), std::string::npos);
  EXPECT_NE(r.out.find(" passed, 0 failed, 0 warnings, 0 skipped ("), std::string::npos) << r.out;

  // One call per node by default, one per probe (five, six on the
  // nameserver) otherwise; the password only in SSHPASS.
  struct Mode {
    std::vector<std::string> flags;
    std::size_t to_nameserver, to_others;
  };
  for (const Mode& m : {Mode{{}, 1, 2}, Mode{{"--multiplex=false"}, 6, 10}}) {
    SCOPED_TRACE(testing::PrintToString(m.flags));
    ASSERT_TRUE(cluster_->ClearCalls().OK());
    EXPECT_EQ(RunDevnet(m.flags).exit_code, 0);
    auto calls = cluster_->Calls();
    ASSERT_TRUE(calls.OK());
    std::size_t to_nameserver = 0, to_others = 0;
    for (const sim::Call& c : calls.value()) {
      (c.host == "192.0.2.11" ? to_nameserver : to_others) += 1;
      if (c.host == "192.0.2.12") {
        EXPECT_EQ(c.argv.front(), "sshpass");
        EXPECT_EQ(c.sshpass, "s3cret");
        EXPECT_EQ(std::count(c.argv.begin(), c.argv.end(), "s3cret"), 0);
      } else {
        EXPECT_EQ(c.argv.front(), "ssh");
        EXPECT_FALSE(c.sshpass.has_value());
      }
    }
    EXPECT_EQ(to_nameserver, m.to_nameserver);
    EXPECT_EQ(to_others, m.to_others);
  }
}

TEST_F(EndToEnd, TimeoutsAtTheEdgesOfTheRangeSaturate) {
  struct Case {
    std::string timeout;
    int want_exit;
    int want_failed;  // failed checks
    bool reaches_nodes;
  };
  // The largest timeouts the flag takes, plus the 10 s of slack, overflow
  // the clock unless the deadline saturates.
  const Case cases[] = {
      {"2562047h", 0, 0, true},    // the deadline at the end of time: a normal run
      {"-2562047h", 1, 3, false},  // already passed: nothing starts, every node fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    ASSERT_TRUE(cluster_->ClearCalls().OK());
    json doc = RunJSON({"--timeout", c.timeout, "--subsystem", "rqlite"}, c.want_exit);
    ASSERT_TRUE(doc.contains("summary")) << doc.dump();
    EXPECT_EQ(doc["summary"]["failed"].get<int>(), c.want_failed) << doc.dump(2);
    if (c.reaches_nodes) {
      EXPECT_EQ(doc["summary"]["warned"].get<int>(), 0) << doc.dump(2);
      EXPECT_EQ(doc["summary"]["skipped"].get<int>(), 0) << doc.dump(2);
    }
    auto calls = cluster_->Calls();
    ASSERT_TRUE(calls.OK());
    EXPECT_EQ(calls.value().size(), c.reaches_nodes ? 3u : 0u);
  }
}

TEST_F(EndToEnd, LaggingNodeWarnsAndStillExitsZero) {
  ASSERT_TRUE(
      cluster_->SetJSON("192.0.2.13", "status.json", "/store/raft/commit_index", "48262").OK());
  json doc = RunJSON({"--subsystem", "rqlite"}, 0);
  std::vector<json> gap = find(doc, "rqlite.commit_applied_gap", "root@192.0.2.13");
  ASSERT_EQ(gap.size(), 1u) << doc.dump(2);
  EXPECT_EQ(gap[0]["status"].get<std::string>(), "warn");
  EXPECT_EQ(gap[0]["message"].get<std::string>(), "commit=48262 applied=48212 gap=50 (lagging)");
  EXPECT_EQ(doc["summary"]["failed"].get<int>(), 0);
  EXPECT_EQ(doc["summary"]["warned"].get<int>(), 1);
}

TEST_F(EndToEnd, NodeDownFailsTheRun) {
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.12").OK());
  sim::ToolRun r = RunDevnet({"--subsystem", "rqlite"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Inspecting 3 devnet nodes [rqlite]...\n\n\n## RQLITE\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  FAIL [CRITICAL] RQLite HTTP endpoint responsive (ubuntu@192.0.2.12)\n"
                       "    curl localhost:5001/status failed or returned error\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Peer count matches expected"), std::string::npos);
}

TEST_F(EndToEnd, HangingNodeEndsByTheDeadlineAndLeavesNothingBehind) {
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--multiplex=false"}}) {
    SCOPED_TRACE(testing::PrintToString(mode));
    // A recognisable sleep, so that a survivor can be looked for afterwards;
    // this process's id in its fraction keeps other runs' sleeps out of it.
    const std::string sleep_secs = (mode.empty() ? "3471." : "3473.") + std::to_string(getpid());
    ASSERT_TRUE(cluster_->WriteFile("192.0.2.13", "hang", sleep_secs).OK());
    const auto start = std::chrono::steady_clock::now();
    // -5s leaves collection the 10 s of slack minus 5 s: time for the healthy
    // nodes to answer on a busy machine, and a short wait for the hanging one.
    std::vector<std::string> args = {"--timeout", "-5s", "--subsystem", "rqlite,system"};
    args.insert(args.end(), mode.begin(), mode.end());
    json doc = RunJSON(args, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(15));

    std::vector<json> down = find(doc, "rqlite.responsive", "root@192.0.2.13");
    ASSERT_EQ(down.size(), 1u) << doc.dump(2);
    EXPECT_EQ(down[0]["status"].get<std::string>(), "fail");
    EXPECT_EQ(find(doc, "rqlite.responsive", "ubuntu@192.0.2.11")[0]["status"].get<std::string>(),
              "pass");

    platform::ProcessResult left =
        testsupport::Processes().Run({"pgrep", "-xf", "sleep " + sleep_secs}, {},
                                     platform::Deadline::After(std::chrono::seconds(10)));
    EXPECT_EQ(left.end, platform::ProcessEnd::kExited);
    EXPECT_EQ(left.exit_status, 1) << "left behind: " << left.out;
    expectNothingLeft(*cluster_);
  }
}

// A node whose RQLite API accepts requests and never answers (a paused
// process), under --all-checks with --timeout 15s (each probe's limit 5 s):
// the RQLite checks fail with the limit, every later probe of the node
// answers, and the node counts as reached, not "Unreachable:".
TEST_F(EndToEnd, HungRQLiteAPIFailsWithItsLimitAndTakesNoOtherService) {
  ASSERT_TRUE(cluster_->WriteFile("192.0.2.13", "rqlite-hang", "").OK());
  const std::string cause = "RQLite API did not answer within 5 s";
  const auto start = std::chrono::steady_clock::now();
  sim::ToolRun r = RunDevnet({"--timeout", "15s", "--all-checks", "--format", "json"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "Incomplete: root@192.0.2.13: " + cause + "\n");
  const std::size_t body = r.out.find("...\n\n{");
  ASSERT_NE(body, std::string::npos) << r.out;
  const json doc = json::parse(r.out.substr(body + 5), nullptr, false);
  EXPECT_EQ(find(doc, "rqlite.responsive", "root@192.0.2.13")[0].value("message", ""), cause);
  for (const char* id : {"ssh.reachable", "olric.active", "ipfs.active", "wireguard.interface",
                         "system.services", "system.memory"}) {
    SCOPED_TRACE(id);
    const std::vector<json> found = find(doc, id, "root@192.0.2.13");
    ASSERT_EQ(found.size(), 1u) << doc.dump(2);
    EXPECT_EQ(found[0].value("status", ""), "pass") << found[0].dump();
  }
  expectNothingLeft(*cluster_);
}

// A node that is not ready answers 503 with "[+]store not ready": the one
// call keeps the body and names the store; a call of its own (curl -f)
// still gets no body.
TEST_F(EndToEnd, NotReadyNodeNamesWhatIsNotReady) {
  ASSERT_TRUE(
      cluster_
          ->WriteFile("192.0.2.12", "readyz.txt", "[+]node ok\n[+]leader ok\n[+]store not ready")
          .OK());
  ASSERT_TRUE(cluster_->SetReadyzCode("192.0.2.12", 503).OK());
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--multiplex=false"}}) {
    SCOPED_TRACE(testing::PrintToString(mode));
    std::vector<std::string> args = {"--subsystem", "rqlite"};
    args.insert(args.end(), mode.begin(), mode.end());
    const json doc = RunJSON(args, 1);
    const std::vector<json> ready = find(doc, "rqlite.readyz", "ubuntu@192.0.2.12");
    ASSERT_EQ(ready.size(), 1u) << doc.dump(2);
    EXPECT_EQ(ready[0].value("status", ""), "fail");
    EXPECT_EQ(ready[0].value("message", ""), mode.empty() ? "not ready: store: not ready"
                                                          : "not ready: node: , leader: , store: ");
  }
}

// A node that stalls inside its third probe (IPFS) until the deadline:
// that probe fails with the cause, the later ones skip as not run, the
// earlier ones keep their results, and stderr names the node once.
TEST_F(EndToEnd, ProbeStalledUntilTheDeadlineFailsAndTheLaterOnesAreNotRun) {
  ASSERT_TRUE(cluster_->WriteFile("192.0.2.13", "stall", "systemctl is-active zelnar-ipfs\n").OK());
  const std::string cause = "IPFS probe did not answer within the deadline";
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--multiplex=false"}}) {
    SCOPED_TRACE(testing::PrintToString(mode));
    std::vector<std::string> args = {"--timeout", "-5s", "--all-checks", "--format", "json"};
    args.insert(args.end(), mode.begin(), mode.end());
    sim::ToolRun r = RunDevnet(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "Incomplete: root@192.0.2.13: " + cause + "; 2 later probes not run\n");
    const std::size_t body = r.out.find("...\n\n{");
    ASSERT_NE(body, std::string::npos) << r.out;
    const json doc = json::parse(r.out.substr(body + 5), nullptr, false);
    std::vector<std::string> node3;
    for (const json& c : doc["checks"]) {
      if (c.value("node", "") != "root@192.0.2.13" || c.value("status", "") == "pass") continue;
      node3.push_back(c.value("status", "") + " " + c.value("id", "") + ": " +
                      c.value("message", ""));
    }
    EXPECT_EQ(node3, (std::vector<std::string>{
                         "fail ipfs.active: " + cause,
                         "skip wireguard.interface: not run: " + cause,
                         "skip system.services: not run: " + cause,
                         "skip system.memory: not run: " + cause,
                         "skip system.disk: not run: " + cause,
                         "skip system.uptime: not run: " + cause,
                     }));
    EXPECT_EQ(find(doc, "olric.active", "root@192.0.2.13")[0].value("status", ""), "pass");
    EXPECT_EQ(find(doc, "rqlite.responsive", "root@192.0.2.13")[0].value("status", ""), "pass");
    EXPECT_EQ(find(doc, "ssh.reachable", "root@192.0.2.13")[0].value("status", ""), "pass");
    // The other nodes' mesh holds without node3's data.
    EXPECT_EQ(find(doc, "wireguard.mesh")[0].value("message", ""),
              "each of 2 nodes has a peer for every other");
    expectNothingLeft(*cluster_);
  }
}

// A compromised node answers with terminal control in every text the
// checks print: screen clearing, a bell, an OSC 52 clipboard write, the
// 8-bit CSI, a right-to-left override and a forged summary line.
TEST_F(EndToEnd, HostileNodeTextReachesTheTerminalOnlyAsEscapes) {
  const std::string hostile =
      R"("x\u001b[2J\u0007\u001b]52;c;aGk=\u0007\u009b31m\u202e\nSummary: 9 passed, 0 failed")";
  const std::string shown =
      R"(x\x1b[2J\x07\x1b]52;c;aGk=\x07\u009b31m\u202e\x0aSummary: 9 passed, 0 failed)";
  const std::string host = "192.0.2.13";
  for (const char* pointer : {"/build/version", "/store/leader/node_id", "/store/raft/last_contact",
                              "/store/sqlite3/db_size_friendly", "/store/raft/state"}) {
    ASSERT_TRUE(cluster_->SetJSON(host, "status.json", pointer, hostile).OK()) << pointer;
  }
  ASSERT_TRUE(cluster_
                  ->WriteFile(host, "nodes.json",
                              "{" + hostile + R"(:{"reachable":false,"error":)" + hostile + "}}")
                  .OK());

  sim::ToolRun table = RunDevnet();
  EXPECT_EQ(table.exit_code, 1) << table.out;
  for (const std::string_view raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\nSummary: 9"}) {
    EXPECT_EQ(table.out.find(raw), std::string::npos) << table.out;
  }
  EXPECT_NE(table.out.find("version=" + shown + "\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("db_size=" + shown + "\n"), std::string::npos) << table.out;

  // The JSON report keeps the strings, with C1 and bidi characters escaped.
  sim::ToolRun js = RunDevnet({"--format", "json"});
  EXPECT_EQ(js.exit_code, 1);
  for (const std::string_view raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"}) {
    EXPECT_EQ(js.out.find(raw), std::string::npos) << js.out;
  }
  const json doc = json::parse(js.out.substr(js.out.find("\n{") + 1), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << js.out;
  const std::vector<json> version = find(doc, "rqlite.version", "root@" + host);
  ASSERT_EQ(version.size(), 1u) << js.out;
  EXPECT_EQ(version[0]["message"], "version=" + json::parse(hostile).get<std::string>());
}

// One node's member list changes no other node's verdict, in either
// transport: node3 lists 100,000 members (reachable voters all), node2 lists
// node1 with an address that holds the probe's separator and a readiness
// line. Every check passes; the quorum counts the leader's list and names
// the list it did not count.
TEST_F(EndToEnd, OneNodesMemberListChangesNoOtherVerdict) {
  std::string many = "{";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) many += ',';
    many += "\"m" + std::to_string(i) + R"(":{"voter":true,"reachable":true,"leader":false})";
  }
  many += '}';
  ASSERT_TRUE(cluster_->WriteFile("192.0.2.13", "nodes.json", many).OK());
  ASSERT_TRUE(cluster_
                  ->SetJSON("192.0.2.12", "nodes.json", "/node1/api_addr",
                            R"("===INSPECTOR_SEP===node ready\nEXIT:0")")
                  .OK());
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--multiplex=false"}}) {
    SCOPED_TRACE(testing::PrintToString(mode));
    std::vector<std::string> args = {"--subsystem", "rqlite"};
    args.insert(args.end(), mode.begin(), mode.end());
    const json doc = RunJSON(args, 0);
    const std::vector<json> quorum = find(doc, "rqlite.quorum");
    ASSERT_EQ(quorum.size(), 1u) << doc.dump(2);
    EXPECT_EQ(quorum[0]["status"], "pass");
    EXPECT_EQ(quorum[0]["message"],
              "reachable_voters=3/3 quorum_needed=2; member list of root@192.0.2.13 not counted "
              "(more than 30 members)");
    const std::vector<json> ready = find(doc, "rqlite.readyz", "ubuntu@192.0.2.12");
    ASSERT_EQ(ready.size(), 1u) << doc.dump(2);
    EXPECT_EQ(ready[0]["message"], "node, leader, store all ready");
  }
}

// `text` with what follows each `marker`, up to `end`, replaced by "<time>".
std::string maskAfter(std::string text, const std::string& marker, const std::string& end) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    at += marker.size();
    const std::size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    text.replace(at, stop - at, "<time>");
  }
  return text;
}

// The run's timings, the only bytes of a report that vary from run to run.
std::string maskTimings(const std::string& text) {
  return maskAfter(maskAfter(text, " skipped (", "s)\n"), "\"duration_seconds\": ", "\n");
}

// Degraded: node2 down, node3 lagging. Both reports are compared byte for
// byte with the files in tests/e2e/golden/, timings masked. After a change
// of the reports that is meant, INSPECTOR_UPDATE_GOLDEN=1 rewrites them.
TEST_F(EndToEnd, DegradedClusterReportsMatchTheGoldenFiles) {
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.12").OK());
  ASSERT_TRUE(
      cluster_->SetJSON("192.0.2.13", "status.json", "/store/raft/commit_index", "48262").OK());
  const bool update = std::getenv("INSPECTOR_UPDATE_GOLDEN") != nullptr;
  struct Case {
    std::vector<std::string> flags;
    std::string golden;
  };
  for (const Case& c :
       {Case{{}, "degraded.table.txt"}, Case{{"--format", "json"}, "degraded.json"}}) {
    SCOPED_TRACE(c.golden);
    sim::ToolRun r = RunDevnet(c.flags);
    EXPECT_EQ(r.exit_code, 1);
    // Standard error holds only why the down node was not reached, and
    // what was not judged.
    EXPECT_EQ(r.err,
              "Unreachable: ubuntu@192.0.2.12 (rqlite probe): ssh: connect to host 192.0.2.12 "
              "port 22: Connection refused\n" +
                  std::string(sim::kNotJudgedByDefault));
    const std::string rel = "tests/e2e/golden/" + c.golden;
    const std::string got = maskTimings(r.out);
    if (update) std::ofstream(testsupport::SourceRoot() / rel, std::ios::binary) << got;
    const std::string want = testsupport::ReadFixture(rel);
    EXPECT_TRUE(got == want) << "differs from " << rel << "; the run printed:\n" << got;
  }
}

TEST_F(EndToEnd, ClosedOutputPipeKeepsTheExitStatus) {
  // The reader is gone before the tool writes its first byte.
  const std::string script =
      "{ sleep 1; \"$0\" --config \"$1\" --env devnet; echo $? >\"$2\"; } | true";
  const std::string status_file = cluster_->Root() + "/exit-status";
  struct Case {
    std::string down;  // host marked down first, if any
    std::string want;  // the exit status the script saw
  };
  for (const Case& c : {Case{"", "0\n"}, Case{"192.0.2.11", "1\n"}}) {
    SCOPED_TRACE(c.down);
    if (!c.down.empty()) {
      ASSERT_TRUE(cluster_->MarkDown(c.down).OK());
    }
    platform::ProcessResult r = testsupport::Processes().Run(
        {"bash", "-c", script, sim::InspectorBinary(), cluster_->InventoryPath(), status_file},
        cluster_->Env(), platform::Deadline::After(std::chrono::seconds(60)));
    ASSERT_EQ(r.end, platform::ProcessEnd::kExited) << r.error << r.err;
    EXPECT_EQ(testsupport::ReadFile(status_file), c.want);
  }
}

std::string blankNumberAfter(std::string text, const std::string& prefix);
std::string withoutTimings(std::string text);

// --compact: a healthy cluster in about 35 lines; a failure still shows
// its node and message.
TEST_F(EndToEnd, CompactTableIsShort) {
  sim::ToolRun healthy = RunDevnet({"--compact"});
  EXPECT_EQ(healthy.exit_code, 0);
  EXPECT_LE(std::count(healthy.out.begin(), healthy.out.end(), '\n'), 35) << healthy.out;
  ASSERT_TRUE(cluster_->StopRQLite("192.0.2.12").OK());
  sim::ToolRun broken = RunDevnet({"--compact"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(
      broken.out.find("  FAIL [CRITICAL] RQLite HTTP endpoint responsive (1 FAIL, 2 OK)\n"
                      "    ubuntu@192.0.2.12: curl localhost:5001/status failed: curl: (7) "
                      "Failed to connect to localhost port 5001: Couldn't connect to server\n"),
      std::string::npos)
      << broken.out;
}

// Results that tie on status, severity and check keep the inventory's node
// order, so two runs print the same lines in the same order.
TEST_F(EndToEnd, TiesFollowTheInventoryOrder) {
  auto reachable_lines = [](const std::string& out) {
    std::vector<std::string> nodes;
    const std::string title = "  OK [CRITICAL] All cluster nodes reachable (";
    for (std::size_t at = out.find(title); at != std::string::npos; at = out.find(title, at + 1)) {
      nodes.push_back(out.substr(at + title.size(), out.find(')', at) - at - title.size()));
    }
    return nodes;
  };
  const std::vector<std::string> in_order = {"ubuntu@192.0.2.11", "ubuntu@192.0.2.12",
                                             "root@192.0.2.13"};
  EXPECT_EQ(reachable_lines(RunDevnet({}).out), in_order);
  EXPECT_EQ(withoutTimings(RunDevnet({}).out), withoutTimings(RunDevnet({}).out));
  ASSERT_TRUE(cluster_
                  ->WriteInventory({"devnet|root@192.0.2.13||node|keys/k3",
                                    "devnet|ubuntu@192.0.2.12|s3cret|node",
                                    "devnet|ubuntu@192.0.2.11||nameserver|keys/k1"})
                  .OK());
  EXPECT_EQ(
      reachable_lines(RunDevnet({}).out),
      (std::vector<std::string>{"root@192.0.2.13", "ubuntu@192.0.2.12", "ubuntu@192.0.2.11"}));
}

// A report that cannot be written (a full disk) is an error line and exit
// 1, whatever the checks decided; a closed pipe (above) stays quiet.
TEST_F(EndToEnd, ReportThatCannotBeWrittenFailsTheRun) {
  for (const char* format : {"table", "json"}) {
    SCOPED_TRACE(format);
    platform::ProcessResult r = testsupport::Processes().Run(
        {"sh", "-c", "exec \"$0\" --config \"$1\" --env devnet --format \"$2\" >/dev/full",
         sim::InspectorBinary(), cluster_->InventoryPath(), format},
        cluster_->Env(), platform::Deadline::After(std::chrono::seconds(60)));
    EXPECT_EQ(r.end, platform::ProcessEnd::kExited) << r.error;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, std::string(sim::kNotJudgedByDefault) +
                         "Error writing the report: No space left on device\n");
  }
}

// --connect-timeout reaches ssh in whole seconds, a fraction rounded up; a
// value that is not positive is a command-line error.
TEST_F(EndToEnd, ConnectTimeoutReachesSSHInWholeSeconds) {
  struct Case {
    std::string value;
    std::string option;  // the ConnectTimeout option every call carries
  };
  for (const Case& c : {Case{"", "ConnectTimeout=10"}, Case{"2.5s", "ConnectTimeout=3"},
                        Case{"1ms", "ConnectTimeout=1"}, Case{"2m", "ConnectTimeout=120"}}) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(cluster_->ClearCalls().OK());
    std::vector<std::string> flags = {"--subsystem=rqlite"};
    if (!c.value.empty()) flags.push_back("--connect-timeout=" + c.value);
    EXPECT_EQ(RunDevnet(flags).exit_code, 0);
    auto calls = cluster_->Calls();
    ASSERT_TRUE(calls.OK());
    ASSERT_EQ(calls.value().size(), 3u);
    for (const sim::Call& call : calls.value()) {
      EXPECT_EQ(std::count(call.argv.begin(), call.argv.end(), c.option), 1) << call.host;
    }
  }
  for (const std::string bad : {"0s", "-1s", "25h"}) {
    sim::ToolRun r = RunDevnet({"--connect-timeout", bad});
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_EQ(r.err.rfind("invalid value \"" + bad + "\" for flag -connect-timeout: ", 0), 0u)
        << r.err;
  }
}

// Without --config and without the default file, the user's configuration
// directory and then /etc are looked in; when none has it, today's error
// line is followed by one naming the places tried. --config given is used
// as it is.
TEST_F(EndToEnd, DefaultInventoryIsLookedForInTheConfigurationDirectories) {
  const std::string root = cluster_->Root();
  const std::string xdg = root + "/xdg";
  std::filesystem::create_directories(xdg + "/velmo");
  std::filesystem::create_directories(root + "/cwd");
  auto run = [&](const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {"sh",    "-c",          "cd \"$1\" && shift && exec \"$@\"",
                                     "sh",    root + "/cwd", sim::InspectorBinary(),
                                     "--env", "devnet",      "--subsystem",
                                     "rqlite"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<std::string> env = cluster_->Env();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("XDG_CONFIG_HOME="); });
    env.push_back("XDG_CONFIG_HOME=" + xdg);
    return testsupport::Processes().Run(argv, env,
                                        platform::Deadline::After(std::chrono::seconds(60)));
  };
  platform::ProcessResult none = run({});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_EQ(none.err,
            "Error loading config: open config: open scripts/remote-nodes.conf: No such file or "
            "directory\n(also looked for " +
                xdg +
                "/velmo/remote-nodes.conf and "
                "/etc/velmo/remote-nodes.conf)\n");

  std::filesystem::copy_file(cluster_->InventoryPath(), xdg + "/velmo/remote-nodes.conf");
  platform::ProcessResult found = run({});
  EXPECT_EQ(found.exit_status, 0) << found.err;
  EXPECT_EQ(found.out.rfind("Inspecting 3 devnet nodes [rqlite]...", 0), 0u) << found.out;
  EXPECT_EQ(found.err, "");
  // --verbose names the file the search found, on standard error.
  platform::ProcessResult named = run({"--verbose"});
  EXPECT_EQ(named.exit_status, 0) << named.err;
  EXPECT_EQ(named.err.rfind("Inventory: " + xdg + "/velmo/remote-nodes.conf\n", 0), 0u)
      << named.err;

  platform::ProcessResult given = run({"--config", "scripts/remote-nodes.conf"});
  EXPECT_EQ(given.exit_status, 1);
  EXPECT_EQ(given.err,
            "Error loading config: open config: open scripts/remote-nodes.conf: No such file "
            "or directory\n");
}

// With -q standard output is the report alone, whole: the JSON parses as
// it is, and --verbose's lines are on standard error.
TEST_F(EndToEnd, QuietLeavesStandardOutputToTheReport) {
  sim::ToolRun r = RunDevnet({"-q", "--verbose", "--format=json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const json doc = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc["summary"]["failed"], 0) << r.out;
  EXPECT_EQ(r.err.rfind("Collecting data from 3 nodes", 0), 0u) << r.err;

  // The table is the one of a run without -q, less its headline.
  const std::string headline = "Inspecting 3 devnet nodes [rqlite]...\n\n";
  sim::ToolRun plain = RunDevnet({"--subsystem=rqlite"});
  ASSERT_EQ(plain.out.rfind(headline, 0), 0u) << plain.out;
  sim::ToolRun table = RunDevnet({"--quiet", "--subsystem=rqlite"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(blankNumberAfter(table.out, " skipped ("),
            blankNumberAfter(plain.out.substr(headline.size()), " skipped ("));
}

// Names nothing knows are warned about on standard error; the run goes on
// as before, report and exit status unchanged.
TEST_F(EndToEnd, UnknownSubsystemsAndFormatsAreWarnedAbout) {
  const std::string known =
      "(known: rqlite, olric, ipfs, dns, wg, wireguard, system, network, all)";
  struct Case {
    std::vector<std::string> flags;
    std::string err;
    std::string out_end;
  };
  const Case cases[] = {
      {{"--subsystem=rqlte"},
       "warning: unknown subsystem \"rqlte\" " + known + "\n",
       "No checks executed.\n"},
      {{"--subsystem=rqlite,,olric"},
       "warning: unknown subsystem \"\" " + known + "\n" + sim::NotJudged("olric"),
       "0 skipped (Xs)\n"},
      {{"--format=jsno", "--subsystem=wg"},
       "warning: unknown format \"jsno\" (known: table, json, prometheus, openmetrics, nagios)\n" +
           sim::NotJudged("wireguard"),
       "No checks executed.\n"},
      {{"--subsystem=all", "--format=json"}, std::string(sim::kNotJudgedByDefault), "}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    sim::ToolRun r = RunDevnet(c.flags);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.err, c.err);
    const std::string out = blankNumberAfter(r.out, " skipped (");
    EXPECT_TRUE(out.ends_with(c.out_end)) << r.out;
  }
}

// ---- --all-checks ----

// The whole node judged: a healthy cluster passes every check; a node
// that cannot be reached is one failure with ssh's words, its other
// results skips; each broken service one failure on its node.
TEST_F(EndToEnd, AllChecksJudgeTheWholeNode) {
  auto fails = [](const json& doc) {
    std::vector<std::string> out;
    for (const json& c : doc["checks"]) {
      if (c.value("status", "") == "fail")
        out.push_back(c.value("id", "") + " " + c.value("node", "") + ": " +
                      c.value("message", ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  json healthy = RunJSON({"--all-checks"}, 0);
  EXPECT_EQ(healthy["summary"].value("passed", -1), healthy["summary"].value("total", -2))
      << healthy.dump(2);
  EXPECT_EQ(find(healthy, "ssh.reachable").size(), 3u);

  ASSERT_TRUE(cluster_->MarkDown("192.0.2.12").OK());
  ASSERT_TRUE(cluster_->SetUnit("192.0.2.13", "zelnar-olric", "failed").OK());
  json broken = RunJSON({"--all-checks"}, 1);
  EXPECT_EQ(fails(broken),
            (std::vector<std::string>{
                "olric.active root@192.0.2.13: zelnar-olric failed",
                "ssh.reachable ubuntu@192.0.2.12: ssh: connect to host 192.0.2.12 port "
                "22: Connection refused"}));
  for (const json& c : broken["checks"]) {
    if (c.value("node", "") == "ubuntu@192.0.2.12" && c.value("id", "") != "ssh.reachable") {
      EXPECT_EQ(c.value("status", ""), "skip") << c.dump();
      EXPECT_EQ(c.value("message", ""), "not reached over SSH") << c.dump();
    }
  }
  // Without the flag the same cluster reads as before: RQLite only.
  json plain = RunJSON({}, 1);
  EXPECT_TRUE(find(plain, "ssh.reachable").empty());
  EXPECT_EQ(fails(plain),
            (std::vector<std::string>{
                "rqlite.responsive ubuntu@192.0.2.12: curl localhost:5001/status failed or "
                "returned error"}));
}

// A unit reloading runs, for every unit check, and is named; text in
// place of wg0's address (a login banner, one call per probe) is no
// address.
TEST_F(EndToEnd, UnitStatesAndTheWireGuardAddressAreReadOneWay) {
  ASSERT_TRUE(cluster_->SetUnit("192.0.2.13", "zelnar-olric", "reloading").OK());
  ASSERT_TRUE(cluster_->SetUnit("192.0.2.13", "zelnar-ipfs-cluster", "reloading").OK());
  ASSERT_TRUE(cluster_->SetUnit("192.0.2.13", "caddy", "reloading").OK());
  const auto message = [](const json& doc, const std::string& id, const std::string& node) {
    const std::vector<json> found = find(doc, id, node);
    return found.size() == 1 ? found[0].value("status", "") + " " + found[0].value("message", "")
                             : "?";
  };
  json doc = RunJSON({"--all-checks"}, 0);
  EXPECT_EQ(message(doc, "olric.active", "root@192.0.2.13"), "pass zelnar-olric reloading");
  EXPECT_EQ(message(doc, "ipfs.active", "root@192.0.2.13"),
            "pass zelnar-ipfs active, zelnar-ipfs-cluster reloading");
  EXPECT_EQ(message(doc, "system.services", "root@192.0.2.13"),
            "pass active: zelnar-node; reloading: caddy");

  ASSERT_TRUE(cluster_->WriteFile("192.0.2.12", "banner", "Authorised use only\n").OK());
  doc = RunJSON({"--all-checks", "--subsystem", "wireguard", "--multiplex=false"}, 1);
  EXPECT_EQ(message(doc, "wireguard.interface", "ubuntu@192.0.2.12"),
            "fail wg0 has no IPv4 address: the probe printed \"Authorised use only\"");
}

// ---- one call per node (the default) against one call per probe ----

// `text` with the number after each `prefix` replaced by "X".
std::string blankNumberAfter(std::string text, const std::string& prefix) {
  for (std::size_t at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + 1)) {
    const std::size_t begin = at + prefix.size();
    std::size_t end = begin;
    while (end < text.size() &&
           std::string_view("0123456789.e+-").find(text[end]) != std::string_view::npos)
      ++end;
    text.replace(begin, end - begin, 1, 'X');
  }
  return text;
}

// The run's timings, which differ from run to run, blanked out.
std::string withoutTimings(std::string text) {
  for (const char* prefix : {"Collection complete in ", " skipped (", "\"duration_seconds\": "}) {
    text = blankNumberAfter(std::move(text), prefix);
  }
  return text;
}

TEST_F(EndToEnd, OneCallPerNodeReportsExactlyWhatOneCallPerProbeReports) {
  using Setup = std::function<void(sim::Cluster&)>;
  struct Scenario {
    std::string name;
    Setup setup;
    std::vector<std::string> args;
    int connects_per_node;  // in the default mode
    // A line of standard error in both modes (which print the same):
    // sshpass's wrong-password status 5 is told in both, the RQLite probe's
    // own call ending with status 0 like the one call.
    std::string err_line = "";
    // A text of the other mode's report that the one call tells better:
    // curl's own reason for a request that failed.
    // (Plain pointers: GCC 12 at -O3 misreads strings built here.)
    const char* only_one_call_from = "";
    const char* only_one_call_to = "";
  };
  auto ok = [](const sim::Status& s) { ASSERT_TRUE(s.OK()) << s.message(); };
  const std::vector<Scenario> scenarios = {
      {"healthy, table", [](sim::Cluster&) {}, {"--verbose"}, 1},
      {"healthy, json", [](sim::Cluster&) {}, {"--format", "json"}, 1},
      {"lagging follower",
       [&](sim::Cluster& c) {
         ok(c.SetJSON("192.0.2.13", "status.json", "/store/raft/commit_index", "48262"));
       },
       {"--subsystem", "rqlite"},
       1},
      {"node down", [&](sim::Cluster& c) { ok(c.MarkDown("192.0.2.12")); }, {}, 1},
      {"wrong password",
       [&](sim::Cluster& c) { ok(c.RequirePassword("192.0.2.12", "other")); },
       {"--format", "json"},
       1,
       "Unreachable: ubuntu@192.0.2.12 (rqlite probe): wrong password (sshpass exit status 5)\n"},
      {"rqlite stopped, unit inactive",
       [&](sim::Cluster& c) {
         ok(c.StopRQLite("192.0.2.11"));
         ok(c.SetUnit("192.0.2.13", "zelnar-olric", "failed"));
       },
       {},
       1,
       "",
       "curl localhost:5001/status failed or returned error",
       "curl localhost:5001/status failed: curl: (7) Failed to connect to localhost port 5001: "
       "Couldn't connect to server"},
      {"connect timeout",
       [&](sim::Cluster& c) { ok(c.SetConnectTimeout("192.0.2.13", 2)); },
       {"--subsystem", "rqlite,olric"},
       1},
      {"nothing selected", [](sim::Cluster&) {}, {"--subsystem", ""}, 0},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
    sim::Cluster& c = *made;
    sc.setup(c);
    std::vector<std::string> args = {"--config", c.InventoryPath(), "--env", "devnet"};
    args.insert(args.end(), sc.args.begin(), sc.args.end());

    std::vector<std::string> per_probe = args;
    per_probe.emplace_back("--multiplex=false");
    auto plain = c.RunTool(per_probe);
    ASSERT_TRUE(plain.OK()) << plain.error().message;
    ASSERT_TRUE(c.ClearCalls().OK());
    auto batched = c.RunTool(args);
    ASSERT_TRUE(batched.OK()) << batched.error().message;

    EXPECT_EQ(batched.value().exit_code, plain.value().exit_code);
    std::string plain_out = withoutTimings(plain.value().out);
    if (const std::string from = sc.only_one_call_from; !from.empty()) {
      const std::size_t at = plain_out.find(from);
      ASSERT_NE(at, std::string::npos) << plain_out;
      plain_out.replace(at, from.size(), sc.only_one_call_to);
    }
    EXPECT_EQ(withoutTimings(batched.value().out), plain_out);
    EXPECT_EQ(batched.value().err, plain.value().err);
    EXPECT_NE(plain.value().err.find(sc.err_line), std::string::npos) << plain.value().err;
    for (const std::string& host : c.Hosts())
      EXPECT_EQ(c.Connects(host), sc.connects_per_node) << host;
    expectNothingLeft(c);
  }
}

// Whether `program` is an executable file in a directory of PATH.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The one call carries its probes past any login shell: a cluster whose
// nodes log in to bash, zsh, tcsh or fish reports exactly what one of
// /bin/sh does, healthy or not. A shell that is not installed is skipped
// (scripts/install-deps.sh installs them; under CI=true it fails instead).
TEST_F(EndToEnd, EveryLoginShellGivesTheReportOfSh) {
  auto ok = [](const sim::Status& s) { ASSERT_TRUE(s.OK()) << s.message(); };
  const auto degrade = [&](sim::Cluster& c) {
    ok(c.StopRQLite("192.0.2.11"));
    ok(c.SetUnit("192.0.2.13", "zelnar-olric", "failed"));
  };
  struct Scenario {
    std::string name;
    std::function<void(sim::Cluster&)> setup;
    std::vector<std::string> args;
  };
  const Scenario scenarios[] = {
      {"healthy", [](sim::Cluster&) {}, {"--verbose"}},
      {"degraded", degrade, {"--verbose", "--all-checks"}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    sim::ToolRun reference;
    for (const std::string shell : {"/bin/sh", "bash", "zsh", "tcsh", "fish"}) {
      SCOPED_TRACE(shell);
      if (shell != "/bin/sh" && !onPath(shell)) {
        if (std::getenv("CI") != nullptr) ADD_FAILURE() << shell << " is not installed";
        std::printf("skipped: the login shell %s is not installed\n", shell.c_str());
        continue;
      }
      const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
      sim::Cluster& c = *made;
      sc.setup(c);
      if (shell != "/bin/sh") {
        for (const std::string& host : c.Hosts())
          ok(c.WriteFile(host, "login-shell", shell + "\n"));
      }
      std::vector<std::string> args = {"--config", c.InventoryPath(), "--env", "devnet"};
      args.insert(args.end(), sc.args.begin(), sc.args.end());
      auto run = c.RunTool(args);
      ASSERT_TRUE(run.OK()) << run.error().message;
      if (shell == "/bin/sh") {
        reference = run.value();
        continue;
      }
      EXPECT_EQ(run.value().exit_code, reference.exit_code);
      EXPECT_EQ(withoutTimings(run.value().out), withoutTimings(reference.out));
      EXPECT_EQ(run.value().err, reference.err);
      expectNothingLeft(c);
    }
  }
}

TEST_F(EndToEnd, NodeThatNeverConnectsCostsOneConnectTimeout) {
  // Every connection attempt to node3 takes 4 s and fails; six probes would
  // take 20 s.
  ASSERT_TRUE(cluster_->SetConnectTimeout("192.0.2.13", 4).OK());
  const auto start = std::chrono::steady_clock::now();
  json doc = RunJSON({}, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  EXPECT_EQ(cluster_->Connects("192.0.2.13"), 1);
  std::vector<json> down = find(doc, "rqlite.responsive", "root@192.0.2.13");
  ASSERT_EQ(down.size(), 1u) << doc.dump(2);
  EXPECT_EQ(down[0]["status"], "fail");
  EXPECT_EQ(find(doc, "rqlite.responsive", "ubuntu@192.0.2.11")[0]["status"], "pass");
  expectNothingLeft(*cluster_);
}

// Each way of not reaching a node gives one line after the report, with the
// login target, the probe and the reason in ssh's own words or the runner's;
// the report itself and the exit status are those of any failed node.
TEST_F(EndToEnd, UnreachableNodesAreExplainedAfterTheReport) {
  struct Case {
    std::string what;
    std::function<sim::Status(sim::Cluster&)> break_it;
    std::string line;  // after "Unreachable: "
    bool without_sshpass = false;
  };
  const Case cases[] = {
      {"refused", [](sim::Cluster& c) { return c.MarkDown("192.0.2.13"); },
       "root@192.0.2.13 (rqlite probe): ssh: connect to host 192.0.2.13 port 22: Connection refused"},
      {"name does not resolve", [](sim::Cluster& c) { return c.RemoveHost("192.0.2.13"); },
       "root@192.0.2.13 (rqlite probe): ssh: Could not resolve hostname 192.0.2.13: Name or service "
       "not known"},
      {"wrong key", [](sim::Cluster& c) { return c.RequireKey("192.0.2.13", "keys/other"); },
       "root@192.0.2.13 (rqlite probe): root@192.0.2.13: Permission denied (publickey)."},
      {"banner timeout",
       [](sim::Cluster& c) {
         return c.FailConnection("192.0.2.13",
                                 "Connection timed out during banner exchange\n"
                                 "Connection to 192.0.2.13 port 22 timed out\n");
       },
       "root@192.0.2.13 (rqlite probe): Connection to 192.0.2.13 port 22 timed out"},
      {"host key changed",
       [](sim::Cluster& c) {
         return c.FailConnection("192.0.2.13",
                                 "@@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@@\n"
                                 "Host key verification failed.\n\n");
       },
       "root@192.0.2.13 (rqlite probe): Host key verification failed."},
      {"control characters from the node",
       [](sim::Cluster& c) {
         return c.FailConnection("192.0.2.13",
                                 "kex: \x1b[2J\rforged\x07 \xc2\x9b"
                                 "31m done\n");
       },
       "root@192.0.2.13 (rqlite probe): kex: \\x1b[2J\\x0dforged\\x07 \\u009b31m done"},
      {"hung node, deadline",
       [](sim::Cluster& c) { return c.WriteFile("192.0.2.13", "hang", "20"); },
       "root@192.0.2.13 (rqlite probe): deadline exceeded"},
      {"sshpass missing", [](sim::Cluster&) { return sim::Status{}; },
       "ubuntu@192.0.2.12 (rqlite probe): start sshpass: No such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
    sim::Cluster& cluster = *made;
    ASSERT_TRUE(c.break_it(cluster).OK());
    std::vector<std::string> env = cluster.Env();
    if (c.without_sshpass) {
      auto without = cluster.EnvWithout("sshpass");
      ASSERT_TRUE(without.OK()) << without.error().message;
      env = without.value();
    }
    // -5s: the deadline comes 5 s after the start.
    auto run = cluster.RunTool({"--config", cluster.InventoryPath(), "--env", "devnet",
                                "--subsystem", "rqlite", "--timeout", "-5s"},
                               env);
    ASSERT_TRUE(run.OK()) << run.error().message;
    EXPECT_EQ(run.value().exit_code, 1) << run.value().out;
    EXPECT_EQ(run.value().err, "Unreachable: " + c.line + "\n");
    EXPECT_NE(run.value().out.find("  FAIL [CRITICAL] RQLite HTTP endpoint responsive ("),
              std::string::npos);
  }
}

// Every probe of an unreachable node fails; the node still gets one line,
// naming the first probe, and a node that answers gets none.
TEST_F(EndToEnd, OneLinePerUnreachableNodeInInventoryOrder) {
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.13").OK());
  ASSERT_TRUE(cluster_->RemoveHost("192.0.2.11").OK());
  ASSERT_TRUE(cluster_->StopRQLite("192.0.2.12").OK());
  sim::ToolRun r = RunDevnet({"--format", "json"});
  EXPECT_EQ(r.exit_code, 1);
  // Two or more: a line before them counts the causes, host and port out.
  EXPECT_EQ(r.err,
            "SSH failures on 2 of 3 nodes: Name or service not known 1, Connection refused 1\n"
            "Unreachable: ubuntu@192.0.2.11 (rqlite probe): ssh: Could not resolve hostname "
            "192.0.2.11: Name or service not known\n"
            "Unreachable: root@192.0.2.13 (rqlite probe): ssh: connect to host 192.0.2.13 port 22: "
            "Connection refused\n" +
                std::string(sim::kNotJudgedByDefault));
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n") << "the report comes first, whole";
}

// A long reason is cut on its line; --verbose adds ssh's whole standard
// error, a line each, escaped. A wrong password is named as such.
TEST_F(EndToEnd, UnreachableReasonsCutAndInFullWithVerbose) {
  const std::string fingerprint(400, 'f');
  ASSERT_TRUE(cluster_
                  ->FailConnection("192.0.2.13",
                                   "@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\n"
                                   "The fingerprint is SHA256:" +
                                       fingerprint +
                                       "\n"
                                       "  ssh-keygen -R 192.0.2.13\n"
                                       "Host key \x1b[2J" +
                                       fingerprint + "\n")
                  .OK());
  ASSERT_TRUE(cluster_->RequirePassword("192.0.2.12", "other").OK());
  const std::string cut =
      "Host key \\x1b[2J" + std::string(287, 'f') + "...";  // 300 bytes before escaping
  sim::ToolRun plain = RunDevnet({"--subsystem", "rqlite"});
  EXPECT_EQ(
      plain.err,
      "SSH failures on 2 of 3 nodes: wrong password (sshpass exit status 5) 1, " + cut +
          " 1\n"
          "Unreachable: ubuntu@192.0.2.12 (rqlite probe): wrong password (sshpass exit status 5)\n"
          "Unreachable: root@192.0.2.13 (rqlite probe): " +
          cut + "\n");
  sim::ToolRun verbose = RunDevnet({"--subsystem", "rqlite", "--verbose"});
  EXPECT_NE(verbose.err.find("Unreachable: root@192.0.2.13 (rqlite probe): " + cut +
                             "\n"
                             "  @@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\n"
                             "  The fingerprint is SHA256:" +
                             fingerprint +
                             "\n"
                             "  ssh-keygen -R 192.0.2.13\n"
                             "  Host key \\x1b[2J" +
                             fingerprint + "\n"),
            std::string::npos)
      << testing::PrintToString(verbose.err);
}

TEST_F(EndToEnd, OnlyListsTheChosenStatusesAndKeepsTheExitStatus) {
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.12").OK());
  sim::ToolRun all = RunDevnet({"--subsystem", "rqlite"});
  sim::ToolRun only = RunDevnet({"--subsystem", "rqlite", "--only=fail,warn"});
  EXPECT_EQ(only.exit_code, 1);
  EXPECT_EQ(only.exit_code, all.exit_code);
  EXPECT_EQ(only.err, all.err);
  const auto summary = [](const std::string& out) { return out.substr(out.rfind("Summary: ")); };
  const auto cut = [](std::string s) { return s.substr(0, s.rfind(" (")); };  // no duration
  EXPECT_EQ(cut(summary(only.out)), cut(summary(all.out)));
  EXPECT_EQ(only.out.find("  OK "), std::string::npos) << only.out;
  EXPECT_NE(
      only.out.find("  FAIL [CRITICAL] RQLite HTTP endpoint responsive (ubuntu@192.0.2.12)\n"),
      std::string::npos)
      << only.out;
  EXPECT_NE(only.out.find(" results not shown (--only=fail,warn)\n\n" + std::string(70, '=')),
            std::string::npos)
      << only.out;

  json doc = RunJSON({"--subsystem", "rqlite", "--only", "fail"}, 1);
  ASSERT_TRUE(doc["checks"].is_array());
  for (const json& c : doc["checks"]) EXPECT_EQ(c["status"], "fail") << c.dump();
  EXPECT_GT(doc["summary"]["passed"], 0);
  EXPECT_GT(doc["summary"]["total"], doc["checks"].size());
}

// Choosing hosts probes only them, says so in the headline, and raises no
// alarm for what was left out: the peer count is the environment's, and a
// missing leader is a skip when the leader was not chosen.
TEST_F(EndToEnd, HostSelectionInspectsSomeNodesWithoutFalseAlarms) {
  sim::ToolRun two = RunDevnet({"--subsystem", "rqlite", "--hosts", "*.12,root@*"});
  EXPECT_EQ(two.exit_code, 0) << two.out << two.err;
  EXPECT_EQ(two.err, "");
  EXPECT_EQ(two.out.rfind("Inspecting 2 of 3 devnet nodes [rqlite]...\n\n", 0), 0u) << two.out;
  EXPECT_NE(two.out.find("  SKIP [CRITICAL] Exactly one leader in cluster\n"
                         "    no leader among the selected nodes; 1 of 3 nodes not selected\n"),
            std::string::npos)
      << two.out;
  EXPECT_EQ(two.out.find("  FAIL "), std::string::npos) << two.out;
  auto calls = cluster_->Calls();
  ASSERT_TRUE(calls.OK());
  for (const sim::Call& c : calls.value()) EXPECT_NE(c.host, "192.0.2.11");
  EXPECT_EQ(calls.value().size(), 2u);

  sim::ToolRun one =
      RunDevnet({"--subsystem", "rqlite", "--exclude", "192.0.2.13", "--format=json"});
  EXPECT_EQ(one.exit_code, 0) << one.out << one.err;
  const std::string head = "Inspecting 2 of 3 devnet nodes [rqlite]...\n\n";
  ASSERT_EQ(one.out.rfind(head, 0), 0u) << one.out;
  json doc = json::parse(one.out.substr(head.size()));
  for (const json& c : find(doc, "rqlite.num_peers"))
    EXPECT_EQ(c["message"], "peers=2 (expected 2)");
  EXPECT_EQ(find(doc, "rqlite.num_peers").size(), 2u);
  EXPECT_EQ(find(doc, "rqlite.single_leader").at(0)["status"], "pass");
  EXPECT_TRUE(find(doc, "rqlite.responsive", "root@192.0.2.13").empty());
}

// The tool under a pseudo-terminal (script(1)), standard output and standard
// error both on it: the transcript, and the exit status.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct TerminalRun {
  int exit_code = -1;
  std::string transcript;
};

TerminalRun runOnTerminal(const sim::Cluster& cluster, const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env) {
  std::string command = shellQuote(sim::InspectorBinary());
  for (const std::string& a : args) {
    command += ' ';
    command += shellQuote(a);
  }
  std::vector<std::string> env = cluster.Env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  platform::ProcessResult r =
      testsupport::Processes().Run({"script", "-qfec", command, "/dev/null"}, env,
                                   platform::Deadline::After(std::chrono::seconds(120)));
  EXPECT_EQ(r.end, platform::ProcessEnd::kExited) << r.error << r.err;
  return {r.exit_status, r.out};
}

// On a terminal the progress line comes at once, counts the nodes, names
// the one still waited for after a few seconds, and is erased before the
// report; off a terminal nothing of it appears (see the other tests, which
// compare standard error whole).
TEST_F(EndToEnd, ProgressLineOnATerminal) {
  ASSERT_TRUE(cluster_->SetDelay("192.0.2.13", 4).OK());
  TerminalRun r = runOnTerminal(
      *cluster_,
      {"--config", cluster_->InventoryPath(), "--env", "devnet", "--subsystem", "rqlite"}, {});
  EXPECT_EQ(r.exit_code, 0) << r.transcript;
  const std::string& t = r.transcript;
  const std::string erase = "\r\x1b[K";
  const std::size_t first = t.find(erase + "Collecting: 0/3 nodes done, 0s");
  ASSERT_NE(first, std::string::npos) << t;
  EXPECT_LT(t.find("Inspecting 3 devnet nodes [rqlite]..."), first);
  EXPECT_NE(t.find(erase + "Collecting: 2/3 nodes done, "), std::string::npos) << t;
  EXPECT_NE(t.find("s, waiting for root@192.0.2.13"), std::string::npos) << t;
  const std::size_t last = t.rfind(erase);
  EXPECT_EQ(t.find("Collecting:", last), std::string::npos) << "the line is erased last";
  EXPECT_LT(last, t.find("## RQLITE"));
}

// Colour: on a terminal unless NO_COLOR says no or --color=never; --color=
// always also when redirected; only the status word is wrapped.
TEST_F(EndToEnd, ColourFollowsTheTerminalNoColorAndTheFlag) {
  const std::vector<std::string> args = {
      "--config", cluster_->InventoryPath(), "--env", "devnet", "--subsystem", "rqlite"};
  const std::string green = "  \x1b[32mOK\x1b[0m [CRITICAL] ";
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = args;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  EXPECT_NE(runOnTerminal(*cluster_, args, {"NO_COLOR="}).transcript.find(green),
            std::string::npos);
  for (const auto& [extra, env] :
       std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{}, {"NO_COLOR=1"}}, {{"--color=never"}, {"NO_COLOR="}}}) {
    const std::string t = runOnTerminal(*cluster_, with(extra), env).transcript;
    EXPECT_EQ(t.find("\x1b[32m"), std::string::npos) << t;
    EXPECT_NE(t.find("  OK [CRITICAL] "), std::string::npos) << t;
  }
  sim::ToolRun piped = RunDevnet({"--subsystem", "rqlite", "--color", "always"});
  EXPECT_NE(piped.out.find(green), std::string::npos) << piped.out;
  EXPECT_EQ(piped.err, "");
}

// --save records a healthy run and leaves standard output alone; with a
// node down, --since lists the changes after the summary, or in the JSON
// document's last member; a plain JSON report serves too, named by its file.
TEST_F(EndToEnd, SinceListsWhatChangedSinceASavedRun) {
  const std::string record = cluster_->Root() + "/last.json";
  const std::string report = cluster_->Root() + "/report.json";
  const sim::ToolRun plain = RunDevnet({"--subsystem", "rqlite"});
  const sim::ToolRun saved = RunDevnet({"--subsystem", "rqlite", "--save", record});
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.err, "");
  EXPECT_EQ(saved.out, plain.out);
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json doc = json::parse(testsupport::ReadFile(record), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["nodes"]["reached"],
            json({"ubuntu@192.0.2.11", "ubuntu@192.0.2.12", "root@192.0.2.13"}));
  const std::string since = doc.value("time", "");
  std::ofstream(report) << RunDevnet({"--subsystem", "rqlite", "--format", "json"}).out;

  ASSERT_TRUE(cluster_->MarkDown("192.0.2.13").OK());
  const std::string responsive =
      "    OK -> FAIL  rqlite.responsive (root@192.0.2.13): "
      "curl localhost:5001/status failed or returned error\n";
  const std::string unreachable =
      "Unreachable: root@192.0.2.13 (rqlite probe): ssh: connect to host 192.0.2.13 port 22: "
      "Connection refused\n";
  struct Case {
    std::string file, err, section;
  };
  const Case cases[] = {
      {record, unreachable,
       "\nChanges since " + since + ":\n" + responsive +
           "  node root@192.0.2.13: no longer reached\n"},
      {report,
       "warning: --since " + report + " is a JSON report: it carries no time or selection\n" +
           unreachable,
       "\nChanges since " + report + ":\n" + responsive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    sim::ToolRun r = RunDevnet({"--subsystem", "rqlite", "--since", c.file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    const std::size_t at = r.out.find("\nChanges since ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at), c.section);
    const std::string before = r.out.substr(0, at);
    EXPECT_EQ(before.rfind("\nSummary: "), before.rfind('\n', before.size() - 2)) << r.out;
  }

  const json changed = RunJSON({"--subsystem", "rqlite", "--since", record}, 1);
  EXPECT_EQ(changed["changes"].dump(),
            json::parse(R"({"since": ")" + since + R"(", "since_unix": )" +
                        std::to_string(doc.value("time_unix", 0)) + R"(, "results": [{
                          "change": "worse", "id": "rqlite.responsive",
                          "name": "RQLite HTTP endpoint responsive", "subsystem": "rqlite",
                          "severity": 3, "was": "pass", "status": "fail",
                          "message": "curl localhost:5001/status failed or returned error",
                          "node": "root@192.0.2.13"}],
                        "nodes": [{"change": "unreached", "node": "root@192.0.2.13"}],
                        "not_compared": 0})")
                .dump());
}

// A --since file that cannot serve, and a --save directory that takes no
// file, end the run before any node is called.
TEST_F(EndToEnd, UnusableHistoryFilesFailTheRun) {
  const std::string dir = cluster_->Root();
  std::ofstream(dir + "/table.txt") << "Inspecting 3 devnet nodes...\n\n## RQLITE\n";
  std::ofstream(dir + "/other.json") << R"({"name": "something else"})";
  std::ofstream(dir + "/cut.json") << R"({"summary": {"total": 1}, "checks": [{"id")";
  std::ofstream(dir + "/testnet.json")
      << R"({"format": "velmo-inspect-record", "version": 1, "time_unix": 0,
             "environment": "testnet", "judged": [], "checks": [],
             "selection": {"subsystem": ["all"], "hosts": [], "exclude": [], "only": [],
                           "all_checks": false},
             "nodes": {"inspected": [], "reached": []}})";
  struct Case {
    std::string file, why;
  };
  const Case cases[] = {
      {dir + "/absent.json", "open: No such file or directory"},
      {dir + "/table.txt", "no JSON document after the headline"},
      {dir + "/other.json", "not a record of --save nor a --format=json report"},
      {dir + "/cut.json", "truncated JSON (it ends at byte 42)"},
      {dir + "/testnet.json", "a run of environment \"testnet\", not \"devnet\""},
  };
  for (const Case& c : cases) {
    sim::ToolRun r = RunDevnet({"--since", c.file});
    EXPECT_EQ(r.exit_code, 1) << c.file;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error reading --since " + c.file + ": " + c.why + "\n");
  }
  ASSERT_TRUE(cluster_->Calls().OK());
  EXPECT_TRUE(cluster_->Calls().value().empty()) << "no run above may reach a node";

  const std::string nowhere = dir + "/none/last.json";
  sim::ToolRun r = RunDevnet({"--subsystem", "rqlite", "--save", nowhere});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error writing --save " + nowhere + ": create temporary file in " + dir +
                       "/none: No such file or directory\n");
  EXPECT_TRUE(cluster_->Calls().value().empty()) << "the run went on";
}

}  // namespace
