#include "pkg/inspector/checks/rqlite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/rqlite_fixtures.h"

namespace {

using checks::checkRQLiteCrossNode;
using checks::checkRQLitePerNode;
using checks::countRQLiteNodes;
using inspector::CheckResult;
using inspector::ClusterData;
using inspector::NodeData;
using inspector::RQLiteStatus;
using inspector::Severity;
using testsupport::HealthyRQLiteStatus;

// A responsive node with readiness, the given status and an empty member list.
NodeData healthyNode(const std::string& host,
                     std::optional<RQLiteStatus> status = HealthyRQLiteStatus()) {
  NodeData n;
  n.Node.User = "root";
  n.Node.Host = host;
  n.RQLite = testsupport::HealthyRQLiteData(std::move(status));
  return n;
}

ClusterData clusterOf(std::vector<NodeData> nodes) {
  ClusterData data;
  for (NodeData& n : nodes) {
    const std::string host = n.Node.Host;
    data.Nodes.emplace(host, std::move(n));
  }
  return data;
}

std::vector<std::string> ids(const std::vector<CheckResult>& results) {
  std::vector<std::string> out;
  for (const CheckResult& r : results) out.push_back(r.ID);
  return out;
}

std::vector<CheckResult> withID(const std::vector<CheckResult>& results, const std::string& id) {
  std::vector<CheckResult> out;
  for (const CheckResult& r : results) {
    if (r.ID == id) out.push_back(r);
  }
  return out;
}

// The per-node results of a lone node whose status was changed by `tweak`.
std::vector<CheckResult> perNodeWith(const std::function<void(RQLiteStatus&)>& tweak) {
  RQLiteStatus s = HealthyRQLiteStatus();
  tweak(s);
  const ClusterData data = clusterOf({healthyNode("10.0.0.1", s)});
  return checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data);
}

struct Outcome {
  std::string status;
  Severity severity;
  std::string message;
};

void expectOne(const std::vector<CheckResult>& results, const std::string& id,
               const Outcome& want) {
  const std::vector<CheckResult> found = withID(results, id);
  ASSERT_EQ(found.size(), 1u) << id;
  EXPECT_EQ(found[0].Status, want.status);
  EXPECT_EQ(found[0].Severity, want.severity);
  EXPECT_EQ(found[0].Message, want.message);
  EXPECT_EQ(found[0].Subsystem, "rqlite");
}

TEST(RQLitePerNode, HealthyNodeRunsWholeCatalogueInOrder) {
  const ClusterData data = clusterOf({healthyNode("10.0.0.1")});
  const std::vector<CheckResult> results = checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data);
  EXPECT_EQ(
      ids(results),
      (std::vector<std::string>{
          "rqlite.responsive", "rqlite.readyz", "rqlite.raft_state", "rqlite.leader_known",
          "rqlite.voter", "rqlite.num_peers", "rqlite.commit_applied_gap", "rqlite.fsm_pending",
          "rqlite.last_contact", "rqlite.log_term_match", "rqlite.db_fsm_sync",
          "rqlite.snapshot_recent", "rqlite.has_snapshot", "rqlite.db_size", "rqlite.goroutines",
          "rqlite.memory", "rqlite.version", "rqlite.all_reachable"}));
  for (const CheckResult& r : results) {
    EXPECT_EQ(r.Status, "pass") << r.ID << ": " << r.Message;
    EXPECT_EQ(r.Node, "root@10.0.0.1") << r.ID;
    EXPECT_EQ(r.Subsystem, "rqlite") << r.ID;
  }
  expectOne(results, "rqlite.responsive", {"pass", Severity::Critical, "responding on port 5001"});
  expectOne(results, "rqlite.readyz",
            {"pass", Severity::Critical, "node, leader, store all ready"});
  expectOne(results, "rqlite.leader_known", {"pass", Severity::Critical, "leader=node-1"});
  expectOne(results, "rqlite.voter", {"pass", Severity::Low, "voter=true"});
  expectOne(results, "rqlite.num_peers", {"pass", Severity::Critical, "peers=0 (expected 0)"});
  expectOne(results, "rqlite.last_contact", {"pass", Severity::Critical, "last_contact=1.5ms"});
  expectOne(results, "rqlite.log_term_match", {"pass", Severity::Medium, "term=5 last_log_term=5"});
  expectOne(results, "rqlite.db_fsm_sync",
            {"pass", Severity::Critical, "db_applied=1000 fsm=1000"});
  expectOne(results, "rqlite.has_snapshot", {"pass", Severity::Medium, "last_snapshot_index=900"});
  expectOne(results, "rqlite.db_size", {"pass", Severity::Low, "db_size=4.1kB"});
  expectOne(results, "rqlite.version", {"pass", Severity::Low, "version=v8.0.0"});
  expectOne(results, "rqlite.all_reachable", {"pass", Severity::Critical, "all 0 nodes reachable"});
}

struct RowCase {
  std::string what;
  std::function<void(RQLiteStatus&)> tweak;
  std::string id;
  Outcome want;
};

// An RQLite probe that did not complete is one result about the node,
// rqlite.responsive: a failure naming the cause, or a skip when the probe
// was not run; whatever its section holds is not judged.
TEST(RQLitePerNode, ProbeThatDidNotCompleteIsOneResult) {
  using inspector::ProbeCut;
  const struct {
    ProbeCut cut;
    bool not_run;
    Outcome want;
  } cases[] = {
      {ProbeCut::kDeadline,
       false,
       {"fail", Severity::Critical, "RQLite probe did not answer within the deadline"}},
      {ProbeCut::kOutputBound,
       false,
       {"fail", Severity::Critical, "RQLite probe output exceeds 16 MiB"}},
      {ProbeCut::kInterrupted, false, {"fail", Severity::Critical, "RQLite probe interrupted"}},
      {ProbeCut::kNoCommand,
       false,
       {"fail", Severity::Critical, "RQLite probe: the login shell did not run the commands"}},
      {ProbeCut::kDeadline,
       true,
       {"skip", Severity::Critical, "not run: host probe did not answer within the deadline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.message);
    NodeData node = healthyNode("10.0.0.1");
    node.Incomplete.push_back({"rqlite", c.not_run ? "system" : "rqlite", c.cut, c.not_run});
    const ClusterData data = clusterOf({node});
    const std::vector<CheckResult> results = checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data);
    EXPECT_EQ(ids(results), std::vector<std::string>{"rqlite.responsive"});
    expectOne(results, "rqlite.responsive", c.want);
  }
}

TEST(RQLitePerNode, CatalogueEdges) {
  const auto commit = [](std::uint64_t c, std::uint64_t a) {
    return [=](RQLiteStatus& s) {
      s.CommitIndex = c;
      s.AppliedIndex = a;
    };
  };
  const auto state = [](std::string v) { return [=](RQLiteStatus& s) { s.RaftState = v; }; };
  const auto fsm = [](std::uint64_t v) { return [=](RQLiteStatus& s) { s.FsmPending = v; }; };
  const auto snap = [](std::uint64_t snapshot, std::uint64_t applied) {
    return [=](RQLiteStatus& s) {
      s.LastSnapshot = snapshot;
      s.AppliedIndex = applied;
      s.CommitIndex = applied;
    };
  };
  const auto gor = [](std::int64_t v) { return [=](RQLiteStatus& s) { s.Goroutines = v; }; };
  const auto heap = [](std::uint64_t v) { return [=](RQLiteStatus& s) { s.HeapAlloc = v; }; };
  const std::vector<RowCase> cases = {
      {"leader",
       state("Leader"),
       "rqlite.raft_state",
       {"pass", Severity::Critical, "state=Leader"}},
      {"follower",
       state("Follower"),
       "rqlite.raft_state",
       {"pass", Severity::Critical, "state=Follower"}},
      {"candidate",
       state("Candidate"),
       "rqlite.raft_state",
       {"warn", Severity::Critical, "state=Candidate (election in progress)"}},
      {"shutdown",
       state("Shutdown"),
       "rqlite.raft_state",
       {"fail", Severity::Critical, "state=Shutdown"}},
      {"lower case",
       state("leader"),
       "rqlite.raft_state",
       {"fail", Severity::Critical, "unexpected state=\"leader\""}},
      {"empty state",
       state(""),
       "rqlite.raft_state",
       {"fail", Severity::Critical, "unexpected state=\"\""}},
      {"state quoted with escapes",
       state("a\"b\n"),
       "rqlite.raft_state",
       {"fail", Severity::Critical, "unexpected state=\"a\\\"b\\n\""}},
      {"leader unknown",
       [](RQLiteStatus& s) { s.LeaderNodeID.clear(); },
       "rqlite.leader_known",
       {"fail", Severity::Critical, "leader node_id is empty"}},
      {"non-voter",
       [](RQLiteStatus& s) { s.Voter = false; },
       "rqlite.voter",
       {"warn", Severity::Low, "voter=false (non-voter)"}},
      {"peer count off",
       [](RQLiteStatus& s) { s.NumPeers = 2; },
       "rqlite.num_peers",
       {"fail", Severity::Critical, "peers=2 (expected 0)"}},
      {"commit gap 2",
       commit(12, 10),
       "rqlite.commit_applied_gap",
       {"pass", Severity::Critical, "commit=12 applied=10 gap=2"}},
      {"commit gap 3",
       commit(13, 10),
       "rqlite.commit_applied_gap",
       {"warn", Severity::Critical, "commit=13 applied=10 gap=3 (lagging)"}},
      {"commit gap 100",
       commit(110, 10),
       "rqlite.commit_applied_gap",
       {"warn", Severity::Critical, "commit=110 applied=10 gap=100 (lagging)"}},
      {"commit gap 101",
       commit(111, 10),
       "rqlite.commit_applied_gap",
       {"fail", Severity::Critical, "commit=111 applied=10 gap=101 (severely behind)"}},
      {"applied above commit",
       commit(10, 15),
       "rqlite.commit_applied_gap",
       {"pass", Severity::Critical, "commit=10 applied=15 gap=0"}},
      {"unsigned printing",
       commit(18446744073709551615u, 18446744073709551614u),
       "rqlite.commit_applied_gap",
       {"pass", Severity::Critical,
        "commit=18446744073709551615 applied=18446744073709551614 gap=1"}},
      {"fsm 0", fsm(0), "rqlite.fsm_pending", {"pass", Severity::High, "fsm_pending=0"}},
      {"fsm 1", fsm(1), "rqlite.fsm_pending", {"warn", Severity::High, "fsm_pending=1"}},
      {"fsm 10", fsm(10), "rqlite.fsm_pending", {"warn", Severity::High, "fsm_pending=10"}},
      {"fsm 11",
       fsm(11),
       "rqlite.fsm_pending",
       {"fail", Severity::High, "fsm_pending=11 (backlog)"}},
      // A node replaying its log after a restart fills the queue (128 batches
      // on the live cluster): a warning within the replay grace, not a failure.
      {"fsm full while replaying",
       [](RQLiteStatus& s) {
         s.FsmPending = 128;
         s.SecondsSinceStart = 30;
       },
       "rqlite.fsm_pending",
       {"warn", Severity::High, "fsm_pending=128; replaying (started 30s ago)"}},
      {"fsm full past the replay grace",
       [](RQLiteStatus& s) {
         s.FsmPending = 128;
         s.SecondsSinceStart = 121;
       },
       "rqlite.fsm_pending",
       {"fail", Severity::High, "fsm_pending=128 (backlog)"}},
      {"log term mismatch",
       [](RQLiteStatus& s) { s.LastLogTerm = 4; },
       "rqlite.log_term_match",
       {"warn", Severity::Medium, "term=5 last_log_term=4 (mismatch)"}},
      {"db/fsm diverged",
       [](RQLiteStatus& s) { s.FsmIndex = 999; },
       "rqlite.db_fsm_sync",
       {"fail", Severity::Critical, "db_applied=1000 fsm=999 (diverged)"}},
      {"fsm ahead after reads",
       [](RQLiteStatus& s) { s.FsmIndex = 1001; },
       "rqlite.db_fsm_sync",
       {"pass", Severity::Critical,
        "db_applied=1000 fsm=1001 (reads or no-ops since the last write)"}},
      {"fsm far ahead, unsigned",
       [](RQLiteStatus& s) {
         s.DBAppliedIndex = 1;
         s.FsmIndex = 18446744073709551615u;
       },
       "rqlite.db_fsm_sync",
       {"pass", Severity::Critical,
        "db_applied=1 fsm=18446744073709551615 (reads or no-ops since the last write)"}},
      {"snapshot gap 9999",
       snap(1, 10000),
       "rqlite.snapshot_recent",
       {"pass", Severity::Medium, "snapshot_index=1 applied=10000 gap=9999"}},
      {"snapshot gap 10000",
       snap(1, 10001),
       "rqlite.snapshot_recent",
       {"warn", Severity::Medium, "snapshot_index=1 applied=10001 gap=10000 (old snapshot)"}},
      {"snapshot above applied",
       snap(20, 10),
       "rqlite.snapshot_recent",
       {"pass", Severity::Medium, "snapshot_index=20 applied=10 gap=0"}},
      {"no snapshot",
       snap(0, 10),
       "rqlite.has_snapshot",
       {"warn", Severity::Medium, "no snapshots found"}},
      {"goroutines 199",
       gor(199),
       "rqlite.goroutines",
       {"pass", Severity::Medium, "goroutines=199"}},
      {"goroutines 200",
       gor(200),
       "rqlite.goroutines",
       {"warn", Severity::Medium, "goroutines=200 (elevated)"}},
      {"goroutines 999",
       gor(999),
       "rqlite.goroutines",
       {"warn", Severity::Medium, "goroutines=999 (elevated)"}},
      {"goroutines 1000",
       gor(1000),
       "rqlite.goroutines",
       {"fail", Severity::High, "goroutines=1000 (high)"}},
      {"heap under 1MB", heap(1), "rqlite.memory", {"pass", Severity::Medium, "heap=0MB"}},
      {"heap 499MB", heap(524287999), "rqlite.memory", {"pass", Severity::Medium, "heap=499MB"}},
      {"heap 500MB",
       heap(524288000),
       "rqlite.memory",
       {"warn", Severity::Medium, "heap=500MB (elevated)"}},
      {"heap 999MB",
       heap(1048575999),
       "rqlite.memory",
       {"warn", Severity::Medium, "heap=999MB (elevated)"}},
      {"heap 1000MB",
       heap(1048576000),
       "rqlite.memory",
       {"fail", Severity::High, "heap=1000MB (high)"}},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    expectOne(perNodeWith(c.tweak), c.id, c.want);
  }
}

TEST(RQLitePerNode, ConditionalRowsStayOutWithoutTheirData) {
  const std::vector<std::pair<std::function<void(RQLiteStatus&)>, std::vector<std::string>>> cases =
      {
          {[](RQLiteStatus& s) { s.CommitIndex = 0; }, {"rqlite.commit_applied_gap"}},
          {[](RQLiteStatus& s) { s.AppliedIndex = 0; },
           {"rqlite.commit_applied_gap", "rqlite.snapshot_recent"}},
          {[](RQLiteStatus& s) { s.RaftState = "Leader"; }, {"rqlite.last_contact"}},
          {[](RQLiteStatus& s) { s.LastContact.clear(); }, {"rqlite.last_contact"}},
          {[](RQLiteStatus& s) { s.Term = 0; }, {"rqlite.log_term_match"}},
          {[](RQLiteStatus& s) { s.LastLogTerm = 0; }, {"rqlite.log_term_match"}},
          {[](RQLiteStatus& s) { s.DBAppliedIndex = 0; }, {"rqlite.db_fsm_sync"}},
          {[](RQLiteStatus& s) { s.FsmIndex = 0; }, {"rqlite.db_fsm_sync"}},
          {[](RQLiteStatus& s) { s.LastSnapshot = 0; }, {"rqlite.snapshot_recent"}},
          {[](RQLiteStatus& s) { s.DBSizeFriendly.clear(); }, {"rqlite.db_size"}},
          {[](RQLiteStatus& s) { s.Goroutines = 0; }, {"rqlite.goroutines"}},
          {[](RQLiteStatus& s) { s.Goroutines = -3; }, {"rqlite.goroutines"}},
          {[](RQLiteStatus& s) { s.HeapAlloc = 0; }, {"rqlite.memory"}},
          {[](RQLiteStatus& s) { s.Version.clear(); }, {"rqlite.version"}},
      };
  const std::size_t healthy_count = perNodeWith([](RQLiteStatus&) {}).size();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const std::vector<CheckResult> results = perNodeWith(cases[i].first);
    for (const std::string& id : cases[i].second) EXPECT_TRUE(withID(results, id).empty()) << id;
    EXPECT_EQ(results.size(), healthy_count - cases[i].second.size());
  }
}

TEST(RQLitePerNode, ZeroStatusJudgesOnlyTheAlwaysPresentRows) {
  const ClusterData data = clusterOf({healthyNode("10.0.0.1", RQLiteStatus{})});
  NodeData node = data.Nodes.at("10.0.0.1");
  node.RQLite->Readyz.reset();
  node.RQLite->Nodes.reset();
  const std::vector<CheckResult> results = checkRQLitePerNode(node, data);
  ASSERT_EQ(ids(results),
            (std::vector<std::string>{"rqlite.responsive", "rqlite.raft_state",
                                      "rqlite.leader_known", "rqlite.voter", "rqlite.num_peers",
                                      "rqlite.fsm_pending", "rqlite.has_snapshot"}));
  EXPECT_EQ(results[1].Message, "unexpected state=\"\"");
  EXPECT_EQ(results[2].Message, "leader node_id is empty");
  EXPECT_EQ(results[3].Message, "voter=false (non-voter)");
  EXPECT_EQ(results[4].Message, "peers=0 (expected 0)");
  EXPECT_EQ(results[5].Message, "fsm_pending=0");
  EXPECT_EQ(results[6].Message, "no snapshots found");
}

TEST(RQLitePerNode, Gates) {
  struct GateCase {
    std::string what;
    std::function<void(inspector::RQLiteData&)> tweak;
    std::vector<std::string> want;
    Outcome gate;  // the result of the last row, which stops the rest
  };
  const std::vector<GateCase> cases = {
      {"unresponsive",
       [](inspector::RQLiteData& rq) { rq.Responsive = false; },
       {"rqlite.responsive"},
       {"fail", Severity::Critical, "curl localhost:5001/status failed or returned error"}},
      {"status absent",
       [](inspector::RQLiteData& rq) { rq.Status.reset(); },
       {"rqlite.responsive", "rqlite.readyz", "rqlite.status_parsed"},
       {"skip", Severity::Critical, "could not parse /status response"}},
      {"status and readiness absent",
       [](inspector::RQLiteData& rq) {
         rq.Status.reset();
         rq.Readyz.reset();
       },
       {"rqlite.responsive", "rqlite.status_parsed"},
       {"skip", Severity::Critical, "could not parse /status response"}},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.what);
    NodeData node = healthyNode("10.0.0.1");
    node.RQLite->Nodes = inspector::RQLiteNodes{{"node-2", {"node-2", false, false, true, 0, ""}}};
    c.tweak(*node.RQLite);
    const ClusterData data = clusterOf({node});
    const std::vector<CheckResult> results = checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data);
    EXPECT_EQ(ids(results), c.want);
    expectOne(results, c.want.back(), c.gate);
  }
}

TEST(RQLitePerNode, ReadinessMessages) {
  struct ReadyCase {
    inspector::RQLiteReadyz readyz;
    Outcome want;
  };
  const std::vector<ReadyCase> cases = {
      {{true, "", "", "", ""}, {"pass", Severity::Critical, "node, leader, store all ready"}},
      {{false, "not ready", "not ready", "ready", ""},
       {"fail", Severity::Critical, "not ready: leader: not ready, store: not ready"}},
      {{false, "", "", "", ""},
       {"fail", Severity::Critical, "not ready: node: , leader: , store: "}},
      {{false, "ready", "ready", "ready", ""}, {"fail", Severity::Critical, "not ready: "}},
      {{false, "ready", "ready", "Ready", ""},
       {"fail", Severity::Critical, "not ready: node: Ready"}},
      // RQLite stops at the first failing line: "[+]node ok\n[+]leader does
      // not exist" says nothing of the store (a live leader's death).
      {{false, "", "not ready", "ready", ""},
       {"fail", Severity::Critical, "not ready: leader: not ready"}},
  };
  for (const ReadyCase& c : cases) {
    SCOPED_TRACE(c.want.message);
    NodeData node = healthyNode("10.0.0.1");
    node.RQLite->Readyz = c.readyz;
    const ClusterData data = clusterOf({node});
    expectOne(checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data), "rqlite.readyz", c.want);
  }
}

TEST(RQLitePerNode, Reachability) {
  NodeData node = healthyNode("10.0.0.1");
  node.RQLite->Nodes = inspector::RQLiteNodes{
      {"node-1", {"node-1", true, true, true, 0.001, ""}},
      {"node-2", {"node-2", false, false, true, 0, "timeout"}},
      {"node-3", {"node-3", false, false, true, 0, "refused"}},
  };
  ClusterData data = clusterOf({node});
  std::vector<CheckResult> results = checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data);
  EXPECT_TRUE(withID(results, "rqlite.all_reachable").empty());
  const std::vector<CheckResult> down = withID(results, "rqlite.node_reachable");
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].Message, "node-2 is unreachable from this node");
  EXPECT_EQ(down[1].Message, "node-3 is unreachable from this node");
  EXPECT_EQ(down[0].Status, "fail");
  EXPECT_EQ(down[0].Severity, Severity::Critical);

  data.Nodes.at("10.0.0.1").RQLite->Nodes->at("node-2").Reachable = true;
  data.Nodes.at("10.0.0.1").RQLite->Nodes->at("node-3").Reachable = true;
  results = checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data);
  expectOne(results, "rqlite.all_reachable", {"pass", Severity::Critical, "all 3 nodes reachable"});
  EXPECT_TRUE(withID(results, "rqlite.node_reachable").empty());

  data.Nodes.at("10.0.0.1").RQLite->Nodes.reset();
  results = checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data);
  EXPECT_TRUE(withID(results, "rqlite.all_reachable").empty());
  EXPECT_TRUE(withID(results, "rqlite.node_reachable").empty());
}

// One result per unreachable member up to the limit, in key order, then one
// that counts the rest and names the first of them.
TEST(RQLitePerNode, UnreachableMembersBeyondTheLimitShareOneResult) {
  static_assert(checks::kMaxResultsPerList == 64 && checks::kNamedBeyondLimit == 3);
  struct BoundCase {
    std::size_t unreachable;
    std::size_t results;  // of rqlite.node_reachable
    std::string last;     // message of the last of them
  };
  const std::vector<BoundCase> cases = {
      {1, 1, "m0000 is unreachable from this node"},
      {64, 64, "m0063 is unreachable from this node"},
      {65, 65, "and 1 more member unreachable from this node: m0064"},
      {67, 65, "and 3 more members unreachable from this node: m0064, m0065, m0066"},
      {68, 65, "and 4 more members unreachable from this node: m0064, m0065, m0066, ..."},
      {1000, 65, "and 936 more members unreachable from this node: m0064, m0065, m0066, ..."},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.unreachable);
    NodeData node = healthyNode("10.0.0.1");
    // Inserted in reverse, so that the order is the checks' own.
    for (std::size_t i = c.unreachable; i-- > 0;) {
      const std::string key = fmt::format("m{:04}", i);
      (*node.RQLite->Nodes)[key] = {key, false, false, true, 0, "timeout"};
    }
    (*node.RQLite->Nodes)["leader"] = {"leader", true, true, true, 0.001, ""};
    const ClusterData data = clusterOf({node});
    const std::vector<CheckResult> results = checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data);
    const std::vector<CheckResult> down = withID(results, "rqlite.node_reachable");
    ASSERT_EQ(down.size(), c.results);
    for (std::size_t i = 0; i + 1 < down.size(); ++i) {
      EXPECT_EQ(down[i].Message, fmt::format("m{:04} is unreachable from this node", i));
    }
    EXPECT_EQ(down.back().Message, c.last);
    // Each result names its member; the one for the rest says so.
    for (std::size_t i = 0; i < down.size(); ++i) {
      EXPECT_EQ(down[i].Element,
                i < checks::kMaxResultsPerList ? fmt::format("m{:04}", i) : "(more)");
    }
    for (const CheckResult& r : down) {
      EXPECT_EQ(r.Status, "fail");
      EXPECT_EQ(r.Severity, Severity::Critical);
      EXPECT_EQ(r.Name, "Cluster node reachable");
      EXPECT_EQ(r.Node, "root@10.0.0.1");
    }
    EXPECT_TRUE(withID(results, "rqlite.all_reachable").empty());
  }
}

TEST(RQLitePerNode, ExpectedPeersCountsEveryNodeWithAnRQLiteSection) {
  std::vector<NodeData> nodes;
  for (int i = 1; i <= 5; ++i) {
    RQLiteStatus s = HealthyRQLiteStatus();
    s.NumPeers = 4;
    nodes.push_back(healthyNode("10.0.0." + std::to_string(i), s));
  }
  nodes[3].RQLite->Responsive = false;
  nodes[3].RQLite->Status.reset();
  nodes[4].RQLite->Responsive = false;
  nodes[4].RQLite->Status.reset();
  NodeData no_section;
  no_section.Node.Host = "10.0.0.9";
  nodes.push_back(no_section);
  const ClusterData data = clusterOf(nodes);

  EXPECT_EQ(countRQLiteNodes(data), 5u);
  for (const std::string host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    SCOPED_TRACE(host);
    expectOne(checkRQLitePerNode(data.Nodes.at(host), data), "rqlite.num_peers",
              {"pass", Severity::Critical, "peers=4 (expected 4)"});
  }
  EXPECT_EQ(countRQLiteNodes(ClusterData{}), 0u);
}

// The peers are the other voters: a non-voter has none, and a member list
// with non-voters gives the count, where the status says whether the node
// votes. A status without it, or a list of voters only, keeps the count of
// the environment's nodes (four here: expected 3).
TEST(RQLitePerNode, ExpectedPeersFollowTheVoters) {
  struct PeerCase {
    std::string what;
    bool reported, voter;
    std::optional<std::vector<bool>> members;  // voter flag of each member
    std::int64_t peers;
    Outcome want;
  };
  const std::vector<bool> all_vote = {true, true, true, true};
  const std::vector<bool> one_replica = {true, true, true, false};
  const std::vector<PeerCase> cases = {
      {"all voters", true, true, all_vote, 3, {"pass", Severity::Critical, "peers=3 (expected 3)"}},
      {"a voter beside a read-only member",
       true,
       true,
       one_replica,
       2,
       {"pass", Severity::Critical, "peers=2 (expected 2: 3 of 4 members vote)"}},
      {"a voter counting the read-only member",
       true,
       true,
       one_replica,
       3,
       {"fail", Severity::Critical, "peers=3 (expected 2: 3 of 4 members vote)"}},
      {"the read-only member itself",
       true,
       false,
       one_replica,
       0,
       {"pass", Severity::Critical, "peers=0 (expected 0: not a voter)"}},
      {"a non-voter with peers",
       true,
       false,
       all_vote,
       3,
       {"fail", Severity::Critical, "peers=3 (expected 0: not a voter)"}},
      {"a non-voter without a member list",
       true,
       false,
       std::nullopt,
       0,
       {"pass", Severity::Critical, "peers=0 (expected 0: not a voter)"}},
      {"a voter without a member list",
       true,
       true,
       std::nullopt,
       3,
       {"pass", Severity::Critical, "peers=3 (expected 3)"}},
      {"an empty member list",
       true,
       true,
       std::vector<bool>{},
       3,
       {"pass", Severity::Critical, "peers=3 (expected 3)"}},
      {"a list without voters",
       true,
       true,
       std::vector<bool>{false, false},
       0,
       {"pass", Severity::Critical, "peers=0 (expected 0: 0 of 2 members vote)"}},
      {"older server: no voter field, none in the list",
       false,
       false,
       std::vector<bool>{false, false, false, false},
       3,
       {"pass", Severity::Critical, "peers=3 (expected 3)"}},
      {"older server with a read-only member",
       false,
       false,
       one_replica,
       2,
       {"fail", Severity::Critical, "peers=2 (expected 3)"}},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<NodeData> nodes;
    for (int i = 1; i <= 4; ++i) nodes.push_back(healthyNode("10.0.0." + std::to_string(i)));
    RQLiteStatus& s = *nodes[0].RQLite->Status;
    s.VoterReported = c.reported;
    s.Voter = c.voter;
    s.NumPeers = c.peers;
    std::optional<inspector::RQLiteNodes>& list = nodes[0].RQLite->Nodes;
    list.reset();
    if (c.members) {
      list.emplace();
      for (std::size_t i = 0; i < c.members->size(); ++i) {
        const std::string key = "node-" + std::to_string(i + 1);
        (*list)[key] = {key, true, i == 0, (*c.members)[i], 0, ""};
      }
    }
    const ClusterData data = clusterOf(nodes);
    expectOne(checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data), "rqlite.num_peers", c.want);
  }
}

// Nodes declared read-only by their role, on servers that do not say who
// votes: such a node passes as a non-voter and expects no peers, a voter
// the environment's other voters; the quorum leaves them out of the
// voters that answered.
TEST(RQLiteRoles, ReadOnlyByRoleCountsInVoterPeersAndQuorum) {
  inspector::Expectations expect;
  expect.Roles.push_back({"replica", false, std::nullopt, std::nullopt});
  expect.EnvironmentNonVoters = 1;
  struct Case {
    std::string what;
    std::string role;
    std::int64_t peers;
    Outcome voter;
    Outcome num_peers;
  };
  const Case cases[] = {
      {"a voter",
       "node",
       2,
       {"warn", Severity::Low, "voter=false (non-voter)"},
       {"pass", Severity::Critical, "peers=2 (expected 2)"}},
      {"the read-only node",
       "replica",
       0,
       {"pass", Severity::Low, "voter=false (read-only by role)"},
       {"pass", Severity::Critical, "peers=0 (expected 0: not a voter (read-only by role))"}},
      {"the read-only node with peers",
       "replica",
       2,
       {"pass", Severity::Low, "voter=false (read-only by role)"},
       {"fail", Severity::Critical, "peers=2 (expected 0: not a voter (read-only by role))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<NodeData> nodes;
    for (int i = 1; i <= 4; ++i) nodes.push_back(healthyNode("10.0.0." + std::to_string(i)));
    nodes[3].Node.Role = "replica";
    nodes[0].Node.Role = c.role;
    RQLiteStatus& s = *nodes[0].RQLite->Status;
    s.VoterReported = false;
    s.Voter = false;
    s.NumPeers = c.peers;
    nodes[0].RQLite->Nodes.reset();
    const ClusterData data = clusterOf(nodes);
    const std::vector<CheckResult> results =
        checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data, expect);
    expectOne(results, "rqlite.voter", c.voter);
    expectOne(results, "rqlite.num_peers", c.num_peers);
  }
  // Three voters by their status and one of them declared read-only: two
  // voters answered and are reached, two make the quorum.
  std::vector<NodeData> nodes;
  for (int i = 1; i <= 3; ++i) nodes.push_back(healthyNode("10.0.0." + std::to_string(i)));
  nodes[2].Node.Role = "replica";
  const ClusterData data = clusterOf(nodes);
  expectOne(checkRQLiteCrossNode(data), "rqlite.quorum",
            {"pass", Severity::Critical, "reachable_voters=3/3 quorum_needed=2"});
  expectOne(checkRQLiteCrossNode(data, expect), "rqlite.quorum",
            {"pass", Severity::Critical, "reachable_voters=2/2 quorum_needed=2"});
}

// ---- cross-node ----

// One node per status, hosts 10.0.0.1, 10.0.0.2, ...
ClusterData clusterOfStatuses(const std::vector<RQLiteStatus>& statuses) {
  std::vector<NodeData> nodes;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    nodes.push_back(healthyNode("10.0.0." + std::to_string(i + 1), statuses[i]));
  }
  return clusterOf(nodes);
}

// `n` healthy statuses, the first a leader, each then changed by `tweak`.
std::vector<RQLiteStatus> statuses(std::size_t n,
                                   const std::function<void(std::size_t, RQLiteStatus&)>& tweak) {
  std::vector<RQLiteStatus> out(n, HealthyRQLiteStatus());
  for (std::size_t i = 0; i < n; ++i) {
    out[i].RaftState = i == 0 ? "Leader" : "Follower";
    tweak(i, out[i]);
  }
  return out;
}

TEST(RQLiteCrossNode, HealthyClusterInCatalogueOrder) {
  const std::vector<CheckResult> results =
      checkRQLiteCrossNode(clusterOfStatuses(statuses(3, [](std::size_t, RQLiteStatus&) {})));
  struct Want {
    std::string id, status;
    Severity severity;
    std::string message;
  };
  const std::vector<Want> want = {
      {"rqlite.single_leader", "pass", Severity::Critical, "leader=root@10.0.0.1"},
      {"rqlite.term_consistent", "pass", Severity::Critical, "term=5 across 3 nodes"},
      {"rqlite.leader_agreement", "pass", Severity::Critical, "leader_id=node-1"},
      {"rqlite.index_convergence", "pass", Severity::Critical, "min=1000 max=1000 gap=0"},
      {"rqlite.version_consistent", "pass", Severity::Medium, "version=v8.0.0"},
      {"rqlite.db_size_convergence", "pass", Severity::Medium, "min=4096B max=4096B ratio=1.00"},
      {"rqlite.quorum", "pass", Severity::Critical, "reachable_voters=3/3 quorum_needed=2"},
  };
  ASSERT_EQ(results.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(results[i].ID, want[i].id);
    EXPECT_EQ(results[i].Status, want[i].status);
    EXPECT_EQ(results[i].Severity, want[i].severity);
    EXPECT_EQ(results[i].Message, want[i].message);
    EXPECT_EQ(results[i].Subsystem, "rqlite");
    EXPECT_EQ(results[i].Node, "");
  }
}

TEST(RQLiteCrossNode, FewerThanTwoComparableNodesSkip) {
  NodeData no_section;
  no_section.Node.Host = "10.0.0.7";
  NodeData down = healthyNode("10.0.0.8", std::nullopt);
  down.RQLite->Responsive = false;
  const std::vector<std::pair<ClusterData, std::string>> cases = {
      {ClusterData{}, "only 0 node(s) with RQLite data, need >=2"},
      {clusterOf({no_section, down}), "only 0 node(s) with RQLite data, need >=2"},
      {clusterOf({healthyNode("10.0.0.1"), no_section, down}),
       "only 1 node(s) with RQLite data, need >=2"},
  };
  for (const auto& [data, message] : cases) {
    SCOPED_TRACE(message);
    const std::vector<CheckResult> results = checkRQLiteCrossNode(data);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ID, "rqlite.cross_node");
    EXPECT_EQ(results[0].Name, "Cross-node checks");
    EXPECT_EQ(results[0].Status, "skip");
    EXPECT_EQ(results[0].Severity, Severity::Critical);
    EXPECT_EQ(results[0].Message, message);
    EXPECT_EQ(results[0].Node, "");
  }
}

TEST(RQLiteCrossNode, NodesWithoutStatusLeaveTheComparison) {
  ClusterData data = clusterOfStatuses(statuses(3, [](std::size_t, RQLiteStatus&) {}));
  data.Nodes.at("10.0.0.3").RQLite->Status.reset();
  expectOne(checkRQLiteCrossNode(data), "rqlite.term_consistent",
            {"pass", Severity::Critical, "term=5 across 2 nodes"});
}

TEST(RQLiteCrossNode, ZeroStatusesGiveOnlyTheAlwaysPresentChecks) {
  const std::vector<CheckResult> results =
      checkRQLiteCrossNode(clusterOfStatuses({RQLiteStatus{}, RQLiteStatus{}}));
  EXPECT_EQ(ids(results),
            (std::vector<std::string>{"rqlite.single_leader", "rqlite.term_consistent",
                                      "rqlite.leader_agreement", "rqlite.quorum"}));
  expectOne(results, "rqlite.single_leader", {"fail", Severity::Critical, "no leader found"});
  expectOne(results, "rqlite.leader_agreement", {"pass", Severity::Critical, "leader_id="});
  expectOne(results, "rqlite.quorum",
            {"fail", Severity::Critical, "reachable_voters=0/0 quorum_needed=1 (QUORUM LOST)"});
}

struct CrossCase {
  std::string what;
  std::vector<RQLiteStatus> statuses;
  std::string id;
  std::optional<Outcome> want;  // nullopt: the check adds no result
};

void runCrossCases(const std::vector<CrossCase>& cases) {
  for (const CrossCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<CheckResult> results = checkRQLiteCrossNode(clusterOfStatuses(c.statuses));
    if (c.want) {
      expectOne(results, c.id, *c.want);
    } else {
      EXPECT_TRUE(withID(results, c.id).empty());
    }
  }
}

TEST(RQLiteCrossNode, LeaderTermAndLeaderIdentity) {
  const auto terms = [](std::vector<std::uint64_t> t) {
    return statuses(t.size(), [=](std::size_t i, RQLiteStatus& s) { s.Term = t[i]; });
  };
  const auto leader_ids = [](std::vector<std::string> ids) {
    return statuses(ids.size(), [=](std::size_t i, RQLiteStatus& s) { s.LeaderNodeID = ids[i]; });
  };
  runCrossCases({
      {"split brain", statuses(2, [](std::size_t, RQLiteStatus& s) { s.RaftState = "Leader"; }),
       "rqlite.single_leader",
       Outcome{"fail", Severity::Critical, "found 2 leaders (split brain!)"}},
      {"no leader", statuses(2, [](std::size_t, RQLiteStatus& s) { s.RaftState = "Follower"; }),
       "rqlite.single_leader", Outcome{"fail", Severity::Critical, "no leader found"}},
      {"leader shown by display name",
       statuses(
           2, [](std::size_t i, RQLiteStatus& s) { s.RaftState = i == 1 ? "Leader" : "Follower"; }),
       "rqlite.single_leader", Outcome{"pass", Severity::Critical, "leader=root@10.0.0.2"}},
      {"two terms", terms({5, 6}), "rqlite.term_consistent",
       Outcome{"fail", Severity::Critical,
               "term divergence: term=5: root@10.0.0.1; term=6: root@10.0.0.2"}},
      {"terms grouped", terms({6, 5, 6}), "rqlite.term_consistent",
       Outcome{"fail", Severity::Critical,
               "term divergence: term=6: root@10.0.0.1,root@10.0.0.3; term=5: root@10.0.0.2"}},
      {"both leader ids empty", leader_ids({"", ""}), "rqlite.leader_agreement",
       Outcome{"pass", Severity::Critical, "leader_id="}},
      {"one leader id empty", leader_ids({"node-1", ""}), "rqlite.leader_agreement",
       Outcome{"fail", Severity::Critical,
               "leader disagreement: node-1: root@10.0.0.1; (none): root@10.0.0.2"}},
  });
}

// The leader alone not reached: the two followers that answered agree on it
// and their member lists show it reachable and leading. Anything short of
// that is no leader, as before.
TEST(RQLiteCrossNode, LeaderNotReachedIsASkipWhenTheFollowersVouchForIt) {
  using Members = inspector::RQLiteNodes;
  // The members as node-2 and node-3 list them, keyed by identifier.
  const auto listed = [](bool reachable, bool leader) {
    return Members{{"node-1", {"node-1", reachable, leader, true, 0.001, ""}},
                   {"node-2", {"node-2", true, false, true, 0.001, ""}},
                   {"node-3", {"node-3", true, false, true, 0.001, ""}}};
  };
  // Older servers key the list by Raft address.
  const Members by_address = {{"10.0.0.1:4002", {"10.0.0.1:4002", true, true, true, 0.001, ""}},
                              {"10.0.0.2:4002", {"10.0.0.2:4002", true, false, true, 0.001, ""}}};
  const Outcome skip{"skip", Severity::Critical,
                     "no leader among the reached nodes; leader node-1 not reached"};
  const Outcome none{"fail", Severity::Critical, "no leader found"};

  struct LeaderCase {
    std::string what;
    std::function<void(std::size_t, RQLiteStatus&, std::optional<Members>&)> tweak;
    Outcome want;
  };
  const std::vector<LeaderCase> cases = {
      {"followers agree and vouch", [](std::size_t, RQLiteStatus&, std::optional<Members>&) {},
       skip},
      {"matched by the leader address",
       [&](std::size_t, RQLiteStatus&, std::optional<Members>& m) { m = by_address; }, skip},
      {"one list by identifier, one by address",
       [&](std::size_t i, RQLiteStatus&, std::optional<Members>& m) {
         if (i == 1) m = by_address;
       },
       skip},
      {"followers disagree",
       [](std::size_t i, RQLiteStatus& s, std::optional<Members>&) {
         if (i == 1) s.LeaderNodeID = "node-3";
       },
       none},
      {"followers name no leader",
       [](std::size_t, RQLiteStatus& s, std::optional<Members>&) { s.LeaderNodeID.clear(); }, none},
      {"a list shows the leader unreachable",
       [&](std::size_t i, RQLiteStatus&, std::optional<Members>& m) {
         if (i == 1) m = listed(false, true);
       },
       none},
      {"a list shows it no longer leading",
       [&](std::size_t i, RQLiteStatus&, std::optional<Members>& m) {
         if (i == 0) m = listed(true, false);
       },
       none},
      {"a list lacks it",
       [](std::size_t i, RQLiteStatus&, std::optional<Members>& m) {
         if (i == 0) m->erase("node-1");
       },
       none},
      {"a follower without a member list",
       [](std::size_t i, RQLiteStatus&, std::optional<Members>& m) {
         if (i == 1) m.reset();
       },
       none},
      {"the named leader answered, as a follower",
       [](std::size_t i, RQLiteStatus& s, std::optional<Members>&) {
         if (i == 0) s.NodeID = "node-1";
       },
       none},
      {"the leader's host answered",
       [](std::size_t, RQLiteStatus& s, std::optional<Members>&) {
         s.LeaderAddr = "10.0.0.2:4002";
       },
       none},
  };
  for (const LeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    // node-1 at 10.0.0.1 leads, and only 10.0.0.2 and 10.0.0.3 answered.
    std::vector<NodeData> nodes;
    for (std::size_t i = 0; i < 2; ++i) {
      RQLiteStatus s = HealthyRQLiteStatus();
      s.NodeID = "node-" + std::to_string(i + 2);
      s.LeaderAddr = "10.0.0.1:4002";
      std::optional<Members> members = listed(true, true);
      c.tweak(i, s, members);
      NodeData n = healthyNode("10.0.0." + std::to_string(i + 2), s);
      n.RQLite->Nodes = std::move(members);
      nodes.push_back(std::move(n));
    }
    NodeData leader = healthyNode("10.0.0.1", std::nullopt);
    leader.RQLite->Responsive = false;
    nodes.push_back(std::move(leader));
    ClusterData data = clusterOf(nodes);
    expectOne(checkRQLiteCrossNode(data), "rqlite.single_leader", c.want);

    // With hosts selected, the selection's skip stands as before.
    data.Selection = inspector::NodeSelection{3, 4};
    expectOne(checkRQLiteCrossNode(data), "rqlite.single_leader",
              {"skip", Severity::Critical,
               "no leader among the selected nodes; 1 of 4 nodes not selected"});
  }
}

TEST(RQLiteCrossNode, AppliedIndexConvergence) {
  const auto applied = [](std::uint64_t a, std::uint64_t b) {
    return statuses(2, [=](std::size_t i, RQLiteStatus& s) { s.AppliedIndex = i == 0 ? a : b; });
  };
  const std::string id = "rqlite.index_convergence";
  runCrossCases({
      {"zero ignored", applied(0, 500), id,
       Outcome{"pass", Severity::Critical, "min=500 max=500 gap=0"}},
      {"all zero", applied(0, 0), id, std::nullopt},
      {"gap 99", applied(1099, 1000), id,
       Outcome{"pass", Severity::Critical, "min=1000 max=1099 gap=99"}},
      {"gap 100", applied(1000, 1100), id,
       Outcome{"warn", Severity::Critical, "min=1000 max=1100 gap=100 (lagging)"}},
      {"gap 999", applied(1000, 1999), id,
       Outcome{"warn", Severity::Critical, "min=1000 max=1999 gap=999 (lagging)"}},
      {"gap 1000", applied(2000, 1000), id,
       Outcome{"fail", Severity::Critical, "min=1000 max=2000 gap=1000 (severely behind)"}},
  });
  // A node within the replay grace that is behind is catching up (a member
  // just added, a restart's replay: 3,945 entries behind on the live
  // cluster): a warning, naming it, unless the others are far apart too.
  const auto catching_up = [](std::uint64_t behind, std::int64_t started) {
    return statuses(3, [=](std::size_t i, RQLiteStatus& s) {
      s.AppliedIndex = i == 2 ? 1000 : 5000 + i * behind;
      if (i == 2) s.SecondsSinceStart = started;
    });
  };
  runCrossCases({
      {"one catching up", catching_up(0, 30), id,
       Outcome{"warn", Severity::Critical,
               "min=1000 max=5000 gap=4000; catching up since its start: root@10.0.0.3 (started "
               "30s ago)"}},
      {"every node just started, one behind",
       statuses(3,
                [](std::size_t i, RQLiteStatus& s) {
                  s.AppliedIndex = i == 1 ? 1000 : 5000;
                  s.SecondsSinceStart = i == 1 ? 1 : 20;
                }),
       id,
       Outcome{"warn", Severity::Critical,
               "min=1000 max=5000 gap=4000; catching up since its start: root@10.0.0.2 (started "
               "1s ago)"}},
      {"past the grace", catching_up(0, 121), id,
       Outcome{"fail", Severity::Critical, "min=1000 max=5000 gap=4000 (severely behind)"}},
      {"the others far apart too", catching_up(1000, 30), id,
       Outcome{"fail", Severity::Critical, "min=1000 max=6000 gap=5000 (severely behind)"}},
  });
}

TEST(RQLiteCrossNode, VersionsAndSizes) {
  const auto versions = [](std::string a, std::string b) {
    return statuses(2, [=](std::size_t i, RQLiteStatus& s) { s.Version = i == 0 ? a : b; });
  };
  const auto sizes = [](std::int64_t a, std::int64_t b) {
    return statuses(2, [=](std::size_t i, RQLiteStatus& s) { s.DBSize = i == 0 ? a : b; });
  };
  const std::string version = "rqlite.version_consistent";
  const std::string size = "rqlite.db_size_convergence";
  runCrossCases({
      {"mismatch", versions("v8.1.0", "v8.0.0"), version,
       Outcome{"warn", Severity::Medium,
               "version mismatch: v8.1.0: root@10.0.0.1; v8.0.0: root@10.0.0.2"}},
      {"one reports", versions("", "v8.0.0"), version,
       Outcome{"pass", Severity::Medium, "version=v8.0.0"}},
      {"none reports", versions("", ""), version, std::nullopt},
      {"ratio 1.05", sizes(105, 100), size,
       Outcome{"pass", Severity::Medium, "min=100B max=105B ratio=1.05"}},
      {"ratio 1.06", sizes(100, 106), size,
       Outcome{"warn", Severity::High, "min=100B max=106B ratio=1.06 (diverged)"}},
      {"ratio 1.055 compared before rounding", sizes(1000, 1055), size,
       Outcome{"warn", Severity::High, "min=1000B max=1055B ratio=1.05 (diverged)"}},
      {"zero size left out", sizes(0, 100), size, std::nullopt},
      {"negative size left out", sizes(100, -5), size, std::nullopt},
  });
}

// Member list entries: key -> voter.
inspector::RQLiteNodes members(const std::vector<std::pair<std::string, bool>>& entries) {
  inspector::RQLiteNodes out;
  for (const auto& [key, voter] : entries) out[key] = {key, true, false, voter, 0, ""};
  return out;
}

TEST(RQLiteCrossNode, QuorumCountsConfiguredVoters) {
  struct QuorumCase {
    std::string what;
    std::vector<bool> voters;                                  // Voter of each answering node
    std::vector<std::optional<inspector::RQLiteNodes>> lists;  // member list of each
    Outcome want;
  };
  const auto three = members({{"n1", true}, {"n2", true}, {"n3", true}});
  const auto three_plus_replica =
      members({{"n1", true}, {"n2", true}, {"n3", true}, {"r1", false}});
  const auto five = members({{"n1", true}, {"n2", true}, {"n3", true}, {"n4", true}, {"n5", true}});
  const std::vector<QuorumCase> cases = {
      {"healthy three voters",
       {true, true, true},
       {three, three, three},
       {"pass", Severity::Critical, "reachable_voters=3/3 quorum_needed=2"}},
      {"two of three voters down, replica answers",
       {true, false},
       {three_plus_replica, three_plus_replica},
       {"fail", Severity::Critical, "reachable_voters=1/3 quorum_needed=2 (QUORUM LOST)"}},
      {"two of five voters down",
       {true, true, true},
       {five, five, five},
       {"pass", Severity::Critical, "reachable_voters=3/5 quorum_needed=3"}},
      {"member lists disagree, the leader's counts",
       {true, false},
       {members({{"n1", true}, {"n2", true}}), members({{"n3", true}, {"r1", false}})},
       {"fail", Severity::Critical,
        "reachable_voters=1/2 quorum_needed=2 (QUORUM LOST); member list of root@10.0.0.2 differs "
        "from the leader's"}},
      {"no member lists",
       {true, true},
       {std::nullopt, std::nullopt},
       {"pass", Severity::Critical, "reachable_voters=2/2 quorum_needed=2"}},
      {"member list smaller than answering voters",
       {true, true},
       {members({{"n1", true}}), std::nullopt},
       {"pass", Severity::Critical, "reachable_voters=2/2 quorum_needed=2"}},
      {"one voter, no lists",
       {true, false},
       {std::nullopt, std::nullopt},
       {"pass", Severity::Critical, "reachable_voters=1/1 quorum_needed=1"}},
      {"four voters, no lists",
       {true, true, true, true},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {"pass", Severity::Critical, "reachable_voters=4/4 quorum_needed=3"}},
      {"no voter",
       {false, false},
       {std::nullopt, std::nullopt},
       {"fail", Severity::Critical, "reachable_voters=0/0 quorum_needed=1 (QUORUM LOST)"}},
  };
  for (const QuorumCase& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterData data = clusterOfStatuses(
        statuses(c.voters.size(), [&](std::size_t i, RQLiteStatus& s) { s.Voter = c.voters[i]; }));
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      data.Nodes.at("10.0.0." + std::to_string(i + 1)).RQLite->Nodes = c.lists[i];
    }
    expectOne(checkRQLiteCrossNode(data), "rqlite.quorum", c.want);
  }
}

// `count` voters n1, n2, ... as one node lists them.
inspector::RQLiteNodes voters(std::size_t count) {
  inspector::RQLiteNodes out;
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string key = fmt::format("n{}", i);
    out[key] = {key, true, false, true, 0, ""};
  }
  return out;
}

// The membership quorum counts is the leader's member list, else the one
// most nodes report; a list past ten per node of the environment counts
// nowhere. Every node answers and votes; the nodes whose list differs are
// named.
TEST(RQLiteCrossNode, MembershipIsTheLeadersListElseTheMostReported) {
  using Lists = std::vector<std::optional<inspector::RQLiteNodes>>;
  struct MembershipCase {
    std::string what;
    std::optional<std::size_t> leader;  // which node leads, if any
    Lists lists;                        // member list of each node
    std::optional<inspector::NodeSelection> selection;
    Outcome want;
  };
  const auto pass = [](std::string message) {
    return Outcome{"pass", Severity::Critical, message};
  };
  auto seen_apart = voters(3);
  seen_apart.at("n2").Reachable = false;
  seen_apart.at("n1").Leader = true;
  auto n3_replica = voters(3);
  n3_replica.at("n3").Voter = false;
  const std::vector<MembershipCase> cases = {
      {"the same members seen apart",
       0,
       {voters(3), seen_apart, voters(3)},
       std::nullopt,
       pass("reachable_voters=3/3 quorum_needed=2")},
      {"a follower lists one more voter",
       0,
       {voters(3), voters(3), voters(4)},
       std::nullopt,
       pass("reachable_voters=3/3 quorum_needed=2; member list of root@10.0.0.3 differs from the "
            "leader's")},
      {"a follower takes a voter for a replica",
       0,
       {voters(3), n3_replica, voters(3)},
       std::nullopt,
       pass("reachable_voters=3/3 quorum_needed=2; member list of root@10.0.0.2 differs from the "
            "leader's")},
      {"the leader lists one more voter",
       0,
       {voters(4), voters(3), voters(3)},
       std::nullopt,
       pass("reachable_voters=3/4 quorum_needed=3; member lists of root@10.0.0.2, root@10.0.0.3 "
            "differ from the leader's")},
      {"no leader: most nodes' list",
       std::nullopt,
       {voters(3), voters(5), voters(3)},
       std::nullopt,
       pass("reachable_voters=3/3 quorum_needed=2; member list of root@10.0.0.2 differs from most "
            "nodes'")},
      {"no leader, all lists apart: the first by host",
       std::nullopt,
       {voters(5), voters(3), voters(4)},
       std::nullopt,
       pass("reachable_voters=3/5 quorum_needed=3; member lists of root@10.0.0.2, root@10.0.0.3 "
            "differ from most nodes'")},
      {"the leader without a list",
       0,
       {std::nullopt, voters(4), voters(4)},
       std::nullopt,
       pass("reachable_voters=3/4 quorum_needed=3")},
      {"a follower lists 100000",
       0,
       {voters(3), voters(3), voters(100000)},
       std::nullopt,
       pass("reachable_voters=3/3 quorum_needed=2; member list of root@10.0.0.3 not counted (more "
            "than 30 members)")},
      {"the leader lists 31: most nodes' list",
       0,
       {voters(31), voters(3), voters(3)},
       std::nullopt,
       pass("reachable_voters=3/3 quorum_needed=2; member list of root@10.0.0.1 not counted (more "
            "than 30 members)")},
      {"the leader lists 30: counted",
       0,
       {voters(30), voters(3), voters(3)},
       std::nullopt,
       {"fail", Severity::Critical,
        "reachable_voters=3/30 quorum_needed=16 (QUORUM LOST); member lists of root@10.0.0.2, "
        "root@10.0.0.3 differ from the leader's"}},
      {"hosts selected: ten per node of the environment",
       0,
       {voters(35), voters(3), voters(3)},
       inspector::NodeSelection{3, 4},
       {"skip", Severity::Critical,
        "reachable_voters=3/35 quorum_needed=18 among the selected nodes; 1 of 4 nodes not "
        "selected; member lists of root@10.0.0.2, root@10.0.0.3 differ from the leader's"}},
      {"five followers apart from the leader",
       0,
       {voters(6), voters(5), voters(5), voters(5), voters(5), voters(5)},
       std::nullopt,
       pass("reachable_voters=6/6 quorum_needed=4; member lists of root@10.0.0.2, root@10.0.0.3, "
            "root@10.0.0.4 and 2 more differ from the leader's")},
  };
  for (const MembershipCase& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterData data =
        clusterOfStatuses(statuses(c.lists.size(), [&](std::size_t i, RQLiteStatus& s) {
          s.RaftState = c.leader == i ? "Leader" : "Follower";
        }));
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      data.Nodes.at("10.0.0." + std::to_string(i + 1)).RQLite->Nodes = c.lists[i];
    }
    data.Selection = c.selection;
    expectOne(checkRQLiteCrossNode(data), "rqlite.quorum", c.want);
  }
}

// Each node's member list against the membership quorum counts: a node
// that disagrees fails naming what it lacks, adds and votes otherwise, a
// few of each and the count of the rest; a node without a list, or without
// a status, gets no result.
TEST(RQLiteMembership, EachListAgainstTheMembershipQuorumCounts) {
  using Lists = std::vector<std::optional<inspector::RQLiteNodes>>;
  struct AgreementCase {
    std::string what;
    std::optional<std::size_t> leader;
    Lists lists;
    std::vector<std::optional<Outcome>> want;  // of each node
  };
  const auto pass = [](std::string message) {
    return Outcome{"pass", Severity::High, std::move(message)};
  };
  const auto fail = [](std::string message) {
    return Outcome{"fail", Severity::High, std::move(message)};
  };
  const std::string same = "same 3 members and votes as the leader's list";
  auto seen_apart = voters(3);
  seen_apart.at("n2").Reachable = false;
  auto swapped = voters(2);
  swapped["n9"] = {"n9", true, false, true, 0, ""};
  auto replica = voters(3);
  replica.at("n3").Voter = false;
  auto replica_and_more = replica;
  replica_and_more["r1"] = {"r1", true, false, false, 0, ""};
  const std::vector<AgreementCase> cases = {
      {"the same members seen apart",
       0,
       {voters(3), seen_apart, voters(3)},
       {pass(same), pass(same), pass(same)}},
      {"a follower lacks one and adds another",
       0,
       {voters(3), swapped, voters(3)},
       {pass(same), fail("lacks n3; adds n9; the leader's list has 3 members"), pass(same)}},
      {"votes differ, either way",
       0,
       {voters(3), replica_and_more, replica},
       {pass(same),
        fail("adds r1; votes differ for n3 (non-voter here); the leader's list has 3 "
             "members"),
        fail("votes differ for n3 (non-voter here); the leader's list has 3 members")}},
      {"the leader's list counts, however few report it",
       0,
       {replica, voters(3), voters(3)},
       {pass(same), fail("votes differ for n3 (voter here); the leader's list has 3 members"),
        fail("votes differ for n3 (voter here); the leader's list has 3 members")}},
      {"no leader: most nodes' list; no list, no result",
       std::nullopt,
       {voters(3), voters(5), voters(3), std::nullopt},
       {pass("same 3 members and votes as most nodes' list"),
        fail("adds n4, n5; most nodes' list has 3 members"),
        pass("same 3 members and votes as most nodes' list"), std::nullopt}},
      {"a list of 100000 named in part",
       0,
       {voters(3), voters(3), voters(100000)},
       {pass(same), pass(same),
        fail("adds n10, n100, n1000 and 99994 more; the leader's list has 3 members")}},
      {"the leader lists 100000: most nodes' list",
       0,
       {voters(100000), voters(3), voters(3)},
       {fail("adds n10, n100, n1000 and 99994 more; most nodes' list has 3 members"),
        pass("same 3 members and votes as most nodes' list"),
        pass("same 3 members and votes as most nodes' list")}},
  };
  for (const AgreementCase& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterData data =
        clusterOfStatuses(statuses(c.lists.size(), [&](std::size_t i, RQLiteStatus& s) {
          s.RaftState = c.leader == i ? "Leader" : "Follower";
        }));
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      data.Nodes.at("10.0.0." + std::to_string(i + 1)).RQLite->Nodes = c.lists[i];
    }
    const std::vector<CheckResult> results = checks::CheckRQLiteMembership(data);
    std::size_t next = 0;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      if (!c.want[i]) continue;
      ASSERT_LT(next, results.size());
      const CheckResult& r = results[next++];
      EXPECT_EQ(r.ID, "rqlite.membership_agreement");
      EXPECT_EQ(r.Node, "root@10.0.0." + std::to_string(i + 1));
      EXPECT_EQ(r.Status, c.want[i]->status);
      EXPECT_EQ(r.Severity, c.want[i]->severity);
      EXPECT_EQ(r.Message, c.want[i]->message);
    }
    EXPECT_EQ(next, results.size());
  }
  // A node whose status did not parse is not judged.
  ClusterData data = clusterOf({healthyNode("10.0.0.1"), healthyNode("10.0.0.2", std::nullopt)});
  data.Nodes.at("10.0.0.2").RQLite->Nodes = voters(2);
  EXPECT_EQ(checks::CheckRQLiteMembership(data).size(), 1u);
}

TEST(RQLiteCrossNode, QuorumIgnoresMemberListsOfNodesOutsideTheComparison) {
  ClusterData data = clusterOfStatuses(statuses(3, [](std::size_t, RQLiteStatus&) {}));
  data.Nodes.at("10.0.0.3").RQLite->Status.reset();
  data.Nodes.at("10.0.0.3").RQLite->Nodes =
      members({{"n1", true}, {"n2", true}, {"n3", true}, {"n4", true}, {"n5", true}});
  expectOne(checkRQLiteCrossNode(data), "rqlite.quorum",
            {"pass", Severity::Critical, "reachable_voters=2/2 quorum_needed=2"});
}

// Quorum counts the answering voters Raft reaches: with SSH up to every
// node but Raft cut between them, the leader's list (or, without a leader,
// the lists of the voters) shows who is cut off, and they are named.
TEST(RQLiteCrossNode, QuorumCountsTheVotersRaftReaches) {
  using Lists = std::vector<inspector::RQLiteNodes>;
  struct RaftCase {
    std::string what;
    std::optional<std::size_t> leader;  // which node leads, if any
    Lists lists;                        // member list of each answering node
    Outcome want;
  };
  // Three voters n1..n3 as one node sees them: `cut` unreachable.
  const auto seen = [](std::vector<std::string> cut, std::string key_prefix = "n") {
    inspector::RQLiteNodes out;
    for (int i = 1; i <= 3; ++i) {
      const std::string key =
          key_prefix == "n" ? fmt::format("n{}", i) : fmt::format("{}{}:4002", key_prefix, i);
      const bool reachable = std::find(cut.begin(), cut.end(), key) == cut.end();
      out[key] = {key, reachable, i == 1, true, 0, ""};
    }
    return out;
  };
  const std::vector<RaftCase> cases = {
      {"leader cut from both followers",
       0,
       {seen({"n2", "n3"}), seen({"n1", "n3"}), seen({"n1", "n2"})},
       {"fail", Severity::Critical,
        "reachable_voters=1/3 quorum_needed=2 (QUORUM LOST); voters cut off from the leader: n2, "
        "n3"}},
      {"one follower cut off",
       0,
       {seen({"n3"}), seen({"n3"}), seen({"n1", "n2"})},
       {"pass", Severity::Critical,
        "reachable_voters=2/3 quorum_needed=2; voter cut off from the leader: n3"}},
      {"no leader, all three cut from each other",
       std::nullopt,
       {seen({"n2", "n3"}), seen({"n1", "n3"}), seen({"n1", "n2"})},
       {"fail", Severity::Critical,
        "reachable_voters=1/3 quorum_needed=2 (QUORUM LOST); voters cut off from the others: n2, "
        "n3"}},
      {"no leader, the two that see each other count",
       std::nullopt,
       {seen({"n2", "n3"}), seen({"n1"}), seen({"n1"})},
       {"pass", Severity::Critical,
        "reachable_voters=2/3 quorum_needed=2; voter cut off from the others: n1"}},
      {"no leader, one side of the cut says so",
       std::nullopt,
       {seen({}), seen({}), seen({"n1", "n2"})},
       {"pass", Severity::Critical,
        "reachable_voters=2/3 quorum_needed=2; voter cut off from the others: n3"}},
      {"members keyed by address, found by host",
       0,
       {seen({"10.0.0.2:4002", "10.0.0.3:4002"}, "10.0.0."), seen({}, "10.0.0."),
        seen({}, "10.0.0.")},
       {"fail", Severity::Critical,
        "reachable_voters=1/3 quorum_needed=2 (QUORUM LOST); voters cut off from the leader: "
        "10.0.0.2:4002, 10.0.0.3:4002"}},
      // A voter that did not answer is not counted and not named, whatever
      // the lists show: the count the answering voters gave before.
      {"a voter cut off that did not answer",
       0,
       {seen({"n3"}), seen({"n3"})},
       {"pass", Severity::Critical, "reachable_voters=2/3 quorum_needed=2"}},
  };
  for (const RaftCase& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterData data =
        clusterOfStatuses(statuses(c.lists.size(), [&](std::size_t i, RQLiteStatus& s) {
          s.RaftState = c.leader == i ? "Leader" : "Follower";
          if (c.what.find("by host") == std::string::npos) s.NodeID = fmt::format("n{}", i + 1);
        }));
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      data.Nodes.at("10.0.0." + std::to_string(i + 1)).RQLite->Nodes = c.lists[i];
    }
    expectOne(checkRQLiteCrossNode(data), "rqlite.quorum", c.want);
  }
}

// Thousands of voters each showing another cut are judged in seconds: past
// kMaxCutVoters none of those is counted, and the message names three.
TEST(RQLiteCrossNode, ManyVotersCutAreJudgedInSeconds) {
  constexpr std::size_t kVoters = 5000;
  std::vector<RQLiteStatus> all(kVoters, HealthyRQLiteStatus());
  std::vector<NodeData> nodes;
  for (std::size_t i = 0; i < kVoters; ++i) {
    all[i].NodeID = fmt::format("v{:04}", i);
    NodeData n = healthyNode(fmt::format("10.1.{}.{}", i / 256, i % 256), all[i]);
    const std::string next = fmt::format("v{:04}", (i + 1) % kVoters);
    (*n.RQLite->Nodes)[next] = {next, false, false, true, 0, ""};
    (*n.RQLite->Nodes)[all[i].NodeID] = {all[i].NodeID, true, false, true, 0, ""};
    nodes.push_back(std::move(n));
  }
  const ClusterData data = clusterOf(std::move(nodes));
  const auto start = std::chrono::steady_clock::now();
  const std::vector<CheckResult> results = checkRQLiteCrossNode(data);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const std::vector<CheckResult> quorum = withID(results, "rqlite.quorum");
  ASSERT_EQ(quorum.size(), 1u);
  EXPECT_EQ(quorum[0].Status, "fail");
  EXPECT_TRUE(
      quorum[0].Message.starts_with("reachable_voters=0/5000 quorum_needed=2501 (QUORUM "
                                    "LOST); voters cut off from the others: v0000, v0001, "
                                    "v0002 and 4997 more"))
      << quorum[0].Message;
}

// The state machine's lag is commit − fsm: a few entries of slack pass,
// then warn, then fail; a node just started that is replaying warns, by its
// own clock, on this and on the commit/applied gap.
TEST(RQLitePerNode, ApplyLagAndReplayGrace) {
  struct LagCase {
    std::string what;
    std::uint64_t commit_ahead;  // of the applied and fsm indexes, 1000
    std::optional<std::int64_t> started;
    Outcome lag;
    Outcome gap;
  };
  const std::vector<LagCase> cases = {
      {"caught up",
       0,
       std::nullopt,
       {"pass", Severity::High, "commit=1000 fsm=1000 lag=0"},
       {"pass", Severity::Critical, "commit=1000 applied=1000 gap=0"}},
      {"two batches and the slack",
       136,
       std::nullopt,
       {"pass", Severity::High, "commit=1136 fsm=1000 lag=136"},
       {"fail", Severity::Critical, "commit=1136 applied=1000 gap=136 (severely behind)"}},
      {"just past them",
       137,
       3600,
       {"warn", Severity::High, "commit=1137 fsm=1000 lag=137 (lagging)"},
       {"fail", Severity::Critical, "commit=1137 applied=1000 gap=137 (severely behind)"}},
      {"sixteen batches and the slack",
       1032,
       std::nullopt,
       {"warn", Severity::High, "commit=2032 fsm=1000 lag=1032 (lagging)"},
       {"fail", Severity::Critical, "commit=2032 applied=1000 gap=1032 (severely behind)"}},
      {"behind",
       1033,
       std::nullopt,
       {"fail", Severity::Critical, "commit=2033 fsm=1000 lag=1033 (state machine behind)"},
       {"fail", Severity::Critical, "commit=2033 applied=1000 gap=1033 (severely behind)"}},
      {"replaying",
       40000,
       30,
       {"warn", Severity::High, "commit=41000 fsm=1000 lag=40000; replaying (started 30s ago)"},
       {"warn", Severity::Critical,
        "commit=41000 applied=1000 gap=40000; replaying (started 30s ago)"}},
      {"replaying at the end of the grace",
       50,
       120,
       {"pass", Severity::High, "commit=1050 fsm=1000 lag=50"},
       {"warn", Severity::Critical,
        "commit=1050 applied=1000 gap=50; replaying (started 120s ago)"}},
      {"past the grace",
       40000,
       121,
       {"fail", Severity::Critical, "commit=41000 fsm=1000 lag=40000 (state machine behind)"},
       {"fail", Severity::Critical, "commit=41000 applied=1000 gap=40000 (severely behind)"}},
      {"a clock that went back",
       40000,
       -5,
       {"fail", Severity::Critical, "commit=41000 fsm=1000 lag=40000 (state machine behind)"},
       {"fail", Severity::Critical, "commit=41000 applied=1000 gap=40000 (severely behind)"}},
  };
  for (const LagCase& c : cases) {
    SCOPED_TRACE(c.what);
    RQLiteStatus s = HealthyRQLiteStatus();
    s.CommitIndex += c.commit_ahead;
    s.SecondsSinceStart = c.started;
    const ClusterData data = clusterOf({healthyNode("10.0.0.1", s)});
    expectOne(checks::CheckRQLiteApplyLag(data), "rqlite.apply_lag", c.lag);
    expectOne(checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data), "rqlite.commit_applied_gap",
              c.gap);
  }
  // No fsm_index, no verdict; nor on a node whose status did not parse.
  RQLiteStatus old = HealthyRQLiteStatus();
  old.FsmIndex = 0;
  EXPECT_TRUE(checks::CheckRQLiteApplyLag(
                  clusterOf({healthyNode("10.0.0.1", old), healthyNode("10.0.0.2", std::nullopt)}))
                  .empty());
}

// The apply lag and the membership agreement are judged only under
// --all-checks: the default report keeps its results.
TEST(CheckRQLite, ApplyLagOnlyUnderAllChecks) {
  checks::RegisterRQLite();
  const ClusterData data = clusterOf({healthyNode("10.0.0.1")});
  const std::vector<CheckResult> plain = inspector::RunChecks(data, {"rqlite"}).Checks;
  const std::vector<CheckResult> all =
      inspector::RunChecks(data, {"rqlite"}, {.all_checks = true}).Checks;
  for (const std::string id : {"rqlite.apply_lag", "rqlite.membership_agreement"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(withID(plain, id).empty());
    const std::vector<CheckResult> extra = withID(all, id);
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra[0].Node, "root@10.0.0.1");
  }
}

// Where the node reports its snapshot threshold, a snapshot is due at it
// and overdue at twice it, and none is missing before it; without it, the
// fixed gap of 10,000 as before.
TEST(RQLitePerNode, SnapshotsByTheNodesOwnThreshold) {
  struct SnapCase {
    std::uint64_t threshold, applied, snapshot;
    Outcome recent;  // empty message: no result
    Outcome has;
  };
  const Outcome none{"", Severity::Low, ""};
  const std::vector<SnapCase> cases = {
      {0,
       10999,
       1000,
       {"pass", Severity::Medium, "snapshot_index=1000 applied=10999 gap=9999"},
       {"pass", Severity::Medium, "last_snapshot_index=1000"}},
      {0,
       11000,
       1000,
       {"warn", Severity::Medium, "snapshot_index=1000 applied=11000 gap=10000 (old snapshot)"},
       {"pass", Severity::Medium, "last_snapshot_index=1000"}},
      {8192,
       17383,
       1000,
       {"pass", Severity::Medium, "snapshot_index=1000 applied=17383 gap=16383"},
       {"pass", Severity::Medium, "last_snapshot_index=1000"}},
      {8192,
       17384,
       1000,
       {"warn", Severity::Medium,
        "snapshot_index=1000 applied=17384 gap=16384 (old snapshot: the node snapshots every 8192 "
        "entries)"},
       {"pass", Severity::Medium, "last_snapshot_index=1000"}},
      {1024,
       3048,
       1000,
       {"warn", Severity::Medium,
        "snapshot_index=1000 applied=3048 gap=2048 (old snapshot: the node snapshots every 1024 "
        "entries)"},
       {"pass", Severity::Medium, "last_snapshot_index=1000"}},
      {8192,
       8191,
       0,
       none,
       {"pass", Severity::Medium, "no snapshot yet; none due before 8192 entries (log at 8191)"}},
      {8192, 8192, 0, none, {"warn", Severity::Medium, "no snapshots found"}},
      {0, 48, 0, none, {"warn", Severity::Medium, "no snapshots found"}},
  };
  for (const SnapCase& c : cases) {
    SCOPED_TRACE(
        fmt::format("threshold={} applied={} snapshot={}", c.threshold, c.applied, c.snapshot));
    const std::vector<CheckResult> results = perNodeWith([&](RQLiteStatus& s) {
      s.SnapshotThreshold = c.threshold;
      s.CommitIndex = s.AppliedIndex = s.DBAppliedIndex = s.FsmIndex = c.applied;
      s.LastSnapshot = c.snapshot;
    });
    if (c.recent.message.empty()) {
      EXPECT_TRUE(withID(results, "rqlite.snapshot_recent").empty());
    } else {
      expectOne(results, "rqlite.snapshot_recent", c.recent);
    }
    expectOne(results, "rqlite.has_snapshot", c.has);
  }
}

// ---- the checker as registered ----

TEST(CheckRQLite, NodeGroupsInHostOrderThenCrossNode) {
  ClusterData data;
  for (const char* host : {"10.0.0.2", "10.0.0.10", "10.0.0.1"}) {
    RQLiteStatus s = HealthyRQLiteStatus();
    s.RaftState = std::string(host) == "10.0.0.1" ? "Leader" : "Follower";
    data.Nodes.emplace(host, healthyNode(host, s));
  }
  NodeData without_section;
  without_section.Node.Host = "10.0.0.3";
  data.Nodes.emplace("10.0.0.3", without_section);

  const std::vector<CheckResult> results = checks::CheckRQLite(data);
  // Runs of results by node: each node's group whole, hosts in byte order,
  // the node without an RQLite section nowhere, the cluster-wide ones last.
  std::vector<std::pair<std::string, std::size_t>> runs;
  for (const CheckResult& r : results) {
    if (runs.empty() || runs.back().first != r.Node) runs.emplace_back(r.Node, 0);
    ++runs.back().second;
  }
  EXPECT_EQ(runs,
            (std::vector<std::pair<std::string, std::size_t>>{
                {"root@10.0.0.1", 17}, {"root@10.0.0.10", 18}, {"root@10.0.0.2", 18}, {"", 7}}));
  ASSERT_EQ(results.size(), 60u);
  EXPECT_EQ(results[0].ID, "rqlite.responsive");
  EXPECT_EQ(results[16].ID, "rqlite.all_reachable");
  EXPECT_EQ(results[53].ID, "rqlite.single_leader");
  EXPECT_EQ(results[53].Message, "leader=root@10.0.0.1");
  EXPECT_EQ(results[59].ID, "rqlite.quorum");
}

TEST(CheckRQLite, NoRQLiteSectionGivesTheCrossNodeSkipAlone) {
  ClusterData data;
  inspector::NodeData n;
  n.Node.Host = "10.0.0.1";
  data.Nodes.emplace("10.0.0.1", n);
  for (const ClusterData& d : {ClusterData{}, data}) {
    const std::vector<CheckResult> results = checks::CheckRQLite(d);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ID, "rqlite.cross_node");
    EXPECT_EQ(results[0].Status, "skip");
    EXPECT_EQ(results[0].Message, "only 0 node(s) with RQLite data, need >=2");
  }
}
// ---- a selection of the environment's hosts ----

// Two of five voters selected (the leader among them or not): what the left
// out nodes could change is a skip that says so, what the selected nodes
// show on their own stands, and the peer count is the environment's.
TEST(RQLiteSelection, VerdictsNeedingUnselectedNodesSkip) {
  const auto five = members({{"n1", true}, {"n2", true}, {"n3", true}, {"n4", true}, {"n5", true}});
  const auto with_selection = [&](bool leader_selected) {
    ClusterData data = clusterOfStatuses(statuses(2, [&](std::size_t, RQLiteStatus& s) {
      s.NumPeers = 4;
      if (!leader_selected) s.RaftState = "Follower";
    }));
    for (auto& [host, node] : data.Nodes) node.RQLite->Nodes = five;
    data.Selection = inspector::NodeSelection{2, 5};
    return data;
  };
  const std::string left = "3 of 5 nodes not selected";

  const ClusterData no_leader = with_selection(false);
  const std::vector<CheckResult> cross = checkRQLiteCrossNode(no_leader);
  expectOne(cross, "rqlite.single_leader",
            {"skip", Severity::Critical, "no leader among the selected nodes; " + left});
  expectOne(cross, "rqlite.quorum",
            {"skip", Severity::Critical,
             "reachable_voters=2/5 quorum_needed=3 among the selected nodes; " + left});
  expectOne(cross, "rqlite.term_consistent", {"pass", Severity::Critical, "term=5 across 2 nodes"});
  expectOne(checkRQLitePerNode(no_leader.Nodes.at("10.0.0.1"), no_leader), "rqlite.num_peers",
            {"pass", Severity::Critical, "peers=4 (expected 4)"});

  expectOne(checkRQLiteCrossNode(with_selection(true)), "rqlite.single_leader",
            {"pass", Severity::Critical, "leader=root@10.0.0.1"});

  // Faults the selected nodes show by themselves still fail.
  ClusterData split = with_selection(true);
  split.Nodes.at("10.0.0.2").RQLite->Status->RaftState = "Leader";
  split.Nodes.at("10.0.0.2").RQLite->Status->Term = 6;
  const std::vector<CheckResult> bad = checkRQLiteCrossNode(split);
  expectOne(bad, "rqlite.single_leader",
            {"fail", Severity::Critical, "found 2 leaders (split brain!)"});
  EXPECT_EQ(withID(bad, "rqlite.term_consistent").at(0).Status, "fail");

  // Three of five voters answering make a quorum whatever was left out.
  ClusterData enough = clusterOfStatuses(statuses(3, [](std::size_t, RQLiteStatus&) {}));
  for (auto& [host, node] : enough.Nodes) node.RQLite->Nodes = five;
  enough.Selection = inspector::NodeSelection{3, 5};
  expectOne(checkRQLiteCrossNode(enough), "rqlite.quorum",
            {"pass", Severity::Critical, "reachable_voters=3/5 quorum_needed=3"});

  // One node selected: nothing to compare, and the skip says why.
  ClusterData one =
      clusterOfStatuses(statuses(1, [](std::size_t, RQLiteStatus& s) { s.NumPeers = 2; }));
  one.Selection = inspector::NodeSelection{1, 3};
  const std::vector<CheckResult> lone = checkRQLiteCrossNode(one);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].Message,
            "only 1 node(s) with RQLite data, need >=2; 2 of 3 nodes not selected");
  expectOne(checkRQLitePerNode(one.Nodes.at("10.0.0.1"), one), "rqlite.num_peers",
            {"pass", Severity::Critical, "peers=2 (expected 2)"});

  // Every node selected: the verdicts are the usual ones.
  ClusterData all = with_selection(false);
  all.Selection = inspector::NodeSelection{2, 2};
  expectOne(checkRQLiteCrossNode(all), "rqlite.single_leader",
            {"fail", Severity::Critical, "no leader found"});
}

// Each level of inspector::Thresholds moves its own check, and only it:
// the same figure judged with the default and with the level given.
TEST(RQLiteLevels, EachLevelMovesItsCheck) {
  using inspector::Thresholds;
  struct Case {
    std::string id;
    std::function<void(RQLiteStatus&)> figure;
    std::function<void(Thresholds&)> level;
    std::string by_default;
    std::string with_level;
  };
  const Case cases[] = {
      {"rqlite.commit_applied_gap", [](RQLiteStatus& s) { s.CommitIndex = 1050; },
       [](Thresholds& t) {
         t.commit_applied_gap = {60, 200};
       },
       "warn", "pass"},
      {"rqlite.fsm_pending", [](RQLiteStatus& s) { s.FsmPending = 3; },
       [](Thresholds& t) { t.fsm_pending.warn = 5; }, "warn", "pass"},
      {"rqlite.snapshot_recent", [](RQLiteStatus& s) { s.AppliedIndex = s.CommitIndex = 20000; },
       [](Thresholds& t) { t.snapshot_gap_warn = 50000; }, "warn", "pass"},
      {"rqlite.goroutines", [](RQLiteStatus& s) { s.Goroutines = 150; },
       [](Thresholds& t) {
         t.goroutines = {100, 140};
       },
       "pass", "fail"},
      {"rqlite.memory", [](RQLiteStatus& s) { s.HeapAlloc = std::uint64_t{600} << 20; },
       [](Thresholds& t) {
         t.heap_mb = {700, 800};
       },
       "warn", "pass"},
      {"rqlite.apply_lag", [](RQLiteStatus& s) { s.CommitIndex = s.AppliedIndex = 1200; },
       [](Thresholds& t) {
         t.apply_lag = {100, 150};
       },
       "warn", "fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    RQLiteStatus status = HealthyRQLiteStatus();
    status.DBAppliedIndex = status.FsmIndex = 1000;
    c.figure(status);
    const ClusterData data = clusterOf({healthyNode("10.0.0.1", status)});
    inspector::Expectations expect;
    c.level(expect.Thresholds);
    const auto judged = [&](const inspector::Expectations& e) {
      std::vector<CheckResult> all = checkRQLitePerNode(data.Nodes.at("10.0.0.1"), data, e);
      const std::vector<CheckResult> lag = checks::CheckRQLiteApplyLag(data, e);
      all.insert(all.end(), lag.begin(), lag.end());
      const std::vector<CheckResult> found = withID(all, c.id);
      return found.size() == 1 ? found[0].Status : std::string("none");
    };
    EXPECT_EQ(judged(inspector::kNoExpectations), c.by_default);
    EXPECT_EQ(judged(expect), c.with_level);
  }
  // The cross-node levels: applied indexes 150 apart, sizes 1.5 times.
  RQLiteStatus a = HealthyRQLiteStatus(), b = HealthyRQLiteStatus();
  b.AppliedIndex = b.CommitIndex = b.FsmIndex = b.DBAppliedIndex = 1150;
  b.DBSize = a.DBSize * 3 / 2;
  b.RaftState = "Leader";
  const ClusterData data = clusterOfStatuses({a, b});
  inspector::Expectations expect;
  expect.Thresholds.index_gap = {200, 300};
  expect.Thresholds.db_size_ratio_warn = 2;
  for (const char* id : {"rqlite.index_convergence", "rqlite.db_size_convergence"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(withID(checkRQLiteCrossNode(data), id).size(), 1u);
    EXPECT_EQ(withID(checkRQLiteCrossNode(data), id)[0].Status, "warn");
    EXPECT_EQ(withID(checkRQLiteCrossNode(data, expect), id)[0].Status, "pass");
  }
}

}  // namespace
