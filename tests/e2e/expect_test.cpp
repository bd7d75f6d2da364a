// The expectations file as operators meet it, against the node simulator:
// where it is found, how its faults end the run, and what its defaults,
// levels, roles and mutes do to the reports.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/sim/sim.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;

class Expectations : public testing::Test {
 protected:
  void SetUp() override { cluster_ = sim::NewCluster("healthy"); }

  // The file the search finds first: $XDG_CONFIG_HOME/velmo/inspect.toml of
  // the simulator's environment.
  std::string UserFile() const { return cluster_->Root() + "/home/.config/velmo/inspect.toml"; }

  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  sim::ToolRun RunDevnet(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--config", cluster_->InventoryPath(), "--env", "devnet"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = cluster_->RunTool(args);
    EXPECT_TRUE(run.OK()) << run.error().message;
    return run.OK() ? run.value() : sim::ToolRun{};
  }

  // The JSON report of a run, quiet (the document alone), parsed back.
  json RunJSON(std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--format=json", "-q"});
    const sim::ToolRun r = RunDevnet(extra);
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
    return doc;
  }

  // node3 as a read-only node: not a voter by its own status and in every
  // member list, so the others count one peer each; node1's state machine
  // a few entries behind, as under writes.
  void MakeNode3ReadOnly() {
    for (const char* host : {"192.0.2.11", "192.0.2.12", "192.0.2.13"}) {
      ASSERT_TRUE(cluster_->SetJSON(host, "nodes.json", "/node3/voter", "false").OK());
      ASSERT_TRUE(cluster_
                      ->SetJSON(host, "status.json", "/store/raft/num_peers",
                                std::string(host) == "192.0.2.13" ? "0" : "1")
                      .OK());
    }
    ASSERT_TRUE(cluster_->SetJSON("192.0.2.13", "status.json", "/store/raft/voter", "false").OK());
    ASSERT_TRUE(
        cluster_->SetJSON("192.0.2.11", "status.json", "/store/raft/fsm_pending", "3").OK());
    ASSERT_TRUE(cluster_
                    ->WriteInventory({"devnet|ubuntu@192.0.2.11||nameserver|keys/k1",
                                      "devnet|ubuntu@192.0.2.12|s3cret|node",
                                      "devnet|root@192.0.2.13||replica|keys/k3"})
                    .OK());
  }

  std::unique_ptr<sim::Cluster> cluster_;
};

// The result of check `id` on `node` ("" for a cluster-wide one); null
// when the report has none.
const json* resultOf(const json& doc, const std::string& id, const std::string& node) {
  if (!doc.contains("checks") || !doc["checks"].is_array()) return nullptr;
  for (const json& c : doc["checks"]) {
    if (c.value("id", "") == id && c.value("node", "") == node) return &c;
  }
  return nullptr;
}

// An operator's healthy cluster with a read-only node and writes under
// way: without the file it warns forever (WARNING in the plugin's form);
// with the role declared and the level tuned, every form is quiet, exit 0.
TEST_F(Expectations, DeclaredReadOnlyNodesAndTunedLevelsMakeAHealthyClusterQuiet) {
  MakeNode3ReadOnly();
  const sim::ToolRun plain = RunDevnet({"--all-checks"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("voter=false (non-voter)"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find(", 2 warnings,"), std::string::npos) << plain.out;
  const sim::ToolRun plain_nagios = RunDevnet({"--all-checks", "--format=nagios"});
  EXPECT_EQ(plain_nagios.exit_code, 1) << plain_nagios.out;

  Write(UserFile(),
        "all_checks = true\n"
        "[thresholds.\"rqlite.fsm_pending\"]\nwarn = 5\nfail = 50\n"
        "[roles.replica]\nvoter = false\n");
  const sim::ToolRun table = RunDevnet({"--verbose"});
  EXPECT_EQ(table.exit_code, 0) << table.out << table.err;
  EXPECT_EQ(table.out.find("WARN"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Summary: 101 passed, 0 failed, 0 warnings, 0 skipped"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("voter=false (read-only by role)"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("peers=0 (expected 0: not a voter)"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("reachable_voters=2/2 quorum_needed=2"), std::string::npos) << table.out;
  // --verbose names the file read, on standard error; nothing else is said.
  EXPECT_EQ(table.err, "Expectations: " + UserFile() + "\n");

  const sim::ToolRun nagios = RunDevnet({"--format=nagios"});
  EXPECT_EQ(nagios.exit_code, 0) << nagios.out << nagios.err;
  EXPECT_EQ(nagios.out.rfind("VELMO INSPECT OK - 101 passed | ", 0), 0u) << nagios.out;
  EXPECT_EQ(nagios.err, "");

  // --expect=none reads no file: the warnings are back.
  const sim::ToolRun none = RunDevnet({"--expect=none", "--all-checks"});
  EXPECT_NE(none.out.find(", 2 warnings,"), std::string::npos) << none.out;
}

// Each part of the file on the check it is meant for, against the result
// the same cluster gives without a file.
TEST_F(Expectations, LevelsRolesAndMutesChangeTheirResults) {
  ASSERT_TRUE(cluster_->SetJSON("192.0.2.12", "status.json", "/runtime/num_goroutine", "250").OK());
  ASSERT_TRUE(cluster_->SetUnit("192.0.2.13", "caddy", "failed").OK());
  ASSERT_TRUE(cluster_
                  ->WriteFile("192.0.2.12", "df-h.txt",
                              "Filesystem      Size  Used Avail Use% Mounted on\n"
                              "/dev/sda1        79G   72G    7G  92% /\n")
                  .OK());
  struct Case {
    std::string name;
    std::string file;
    std::string id;
    std::string node;
    std::string status_before;  // without a file
    std::string status;         // with it
    std::string message;        // with it; empty: not compared
  };
  const std::string file = cluster_->Root() + "/case.toml";
  const Case cases[] = {
      {"a goroutine level raised", "[thresholds.\"rqlite.goroutines\"]\nwarn = 300\n",
       "rqlite.goroutines", "ubuntu@192.0.2.12", "warn", "pass", "goroutines=250"},
      {"a goroutine level lowered to fail",
       "[thresholds.\"rqlite.goroutines\"]\nwarn = 10\nfail = 30\n", "rqlite.goroutines",
       "root@192.0.2.13", "pass", "fail", "goroutines=35 (high)"},
      {"a disk level raised", "[thresholds.\"system.disk\"]\nwarn = 95\nfail = 98\n", "system.disk",
       "ubuntu@192.0.2.12", "fail", "pass", ""},
      {"a role's own units", "[roles.node]\nunits = [\"zelnar-node\"]\n", "system.services",
       "root@192.0.2.13", "fail", "pass", "active: zelnar-node"},
      {"a voter declared read-only", "[roles.node]\nvoter = false\n", "rqlite.voter",
       "root@192.0.2.13", "pass", "warn", "voter=true (declared read-only by role)"},
      {"a mute on one node", "\n[[mute]]\ncheck = \"system.services\"\nnodes = [\"192.0.2.13\"]\n",
       "system.services", "root@192.0.2.13", "fail", "skip",
       "muted in " + file + ":2 (was fail: caddy failed)"},
      {"a mute on another node leaves this one",
       "[[mute]]\ncheck = \"system.services\"\nnodes = [\"ubuntu@192.0.2.12\"]\n",
       "system.services", "root@192.0.2.13", "fail", "fail", "caddy failed"},
      {"a mute until a day to come", "[[mute]]\ncheck = \"system.disk\"\nuntil = 2999-12-31\n",
       "system.disk", "ubuntu@192.0.2.12", "fail", "skip", ""},
      {"a mute past its day speaks again",
       "[[mute]]\ncheck = \"system.disk\"\nuntil = 2000-01-01\n", "system.disk",
       "ubuntu@192.0.2.12", "fail", "fail", ""},
  };
  const json before = RunJSON({"--all-checks", "--expect=none"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json* was = resultOf(before, c.id, c.node);
    ASSERT_NE(was, nullptr) << before.dump(1);
    EXPECT_EQ((*was)["status"], c.status_before);
    Write(file, c.file);
    const json now = RunJSON({"--all-checks", "--expect", file});
    const json* is = resultOf(now, c.id, c.node);
    ASSERT_NE(is, nullptr) << now.dump(1);
    EXPECT_EQ((*is)["status"], c.status);
    if (!c.message.empty()) {
      EXPECT_EQ((*is)["message"], c.message);
    }
    EXPECT_EQ(now["summary"]["total"], before["summary"]["total"]) << "a result never goes away";
  }

  // A nameserver role declared not to serve names: no CoreDNS probe there.
  Write(file, "[roles.nameserver]\nnameserver = false\n");
  EXPECT_NE(resultOf(before, "dns.coredns_active", "ubuntu@192.0.2.11"), nullptr);
  EXPECT_EQ(resultOf(RunJSON({"--all-checks", "--expect", file}), "dns.coredns_active",
                     "ubuntu@192.0.2.11"),
            nullptr);
}

// The file's defaults hold where the command line gives no value, and the
// command line wins where it does.
TEST_F(Expectations, DefaultsYieldToTheCommandLine) {
  Write(UserFile(), "all_checks = true\ncompact = true\ntimeout = \"45s\"\n");
  const sim::ToolRun r = RunDevnet({"--verbose"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Collecting data from 3 nodes (timeout: 45s)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Node reachable over SSH (3 OK)"), std::string::npos) << r.out;
  const sim::ToolRun given =
      RunDevnet({"--verbose", "--all-checks=false", "--compact=false", "--timeout=20s"});
  EXPECT_NE(given.out.find("(timeout: 20s)"), std::string::npos) << given.out;
  EXPECT_EQ(given.out.find("Node reachable over SSH"), std::string::npos) << given.out;
  EXPECT_NE(given.out.find("  OK [CRITICAL] RQLite HTTP endpoint responsive (ubuntu@192.0.2.11)"),
            std::string::npos)
      << given.out;
}

// A fault of the file ends the run with one line and status 2 before any
// node is called; under the plugin convention UNKNOWN, 3.
TEST_F(Expectations, AFaultyFileEndsTheRunBeforeAnyCall) {
  Write(UserFile(), "all_checks = true\n[thresholds.\"rqlite.goroutines\"]\nwran = 5\n");
  const std::string fault = "Error: " + UserFile() +
                            ":3:1: unknown key \"wran\" in [thresholds.\"rqlite.goroutines\"] "
                            "(known: warn, fail)\n";
  const sim::ToolRun table = RunDevnet();
  EXPECT_EQ(table.exit_code, 2);
  EXPECT_EQ(table.out, "");
  EXPECT_EQ(table.err, fault);
  const sim::ToolRun nagios = RunDevnet({"--format", "nagios"});
  EXPECT_EQ(nagios.exit_code, 3);
  EXPECT_EQ(nagios.out, "VELMO INSPECT UNKNOWN - malformed command line (see standard error)\n");
  EXPECT_EQ(nagios.err, fault);
  const sim::ToolRun missing = RunDevnet({"--expect", cluster_->Root() + "/nothing.toml"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err,
            "Error: " + cluster_->Root() + "/nothing.toml: No such file or directory\n");
  auto calls = cluster_->Calls();
  ASSERT_TRUE(calls.OK());
  EXPECT_TRUE(calls.value().empty());
  // --expect=none reads none, the faulty one neither.
  EXPECT_EQ(RunDevnet({"--expect=none", "--subsystem=rqlite"}).exit_code, 0);
}

// Without a file (none found, or an empty one) the report is the same, and
// a subsystem collected but judged by nothing is named on standard error,
// with the way to judge it: the line goes once all_checks is set.
TEST_F(Expectations, NoFileChangesNothingAndUnjudgedSubsystemsAreNamed) {
  const sim::ToolRun none = RunDevnet({"--subsystem=wg"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_NE(none.out.find("No checks executed."), std::string::npos) << none.out;
  EXPECT_EQ(none.err, sim::NotJudged("wireguard"));
  Write(UserFile(), "");
  const sim::ToolRun empty = RunDevnet({"--subsystem=wg"});
  EXPECT_EQ(empty.out, none.out);
  EXPECT_EQ(empty.err, none.err);
  Write(UserFile(), "all_checks = true\n");
  const sim::ToolRun judged = RunDevnet({"--subsystem=wg"});
  EXPECT_EQ(judged.err, "");
  EXPECT_NE(judged.out.find("WireGuard interface up"), std::string::npos) << judged.out;
}

}  // namespace
