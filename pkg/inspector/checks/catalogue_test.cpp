// Holds the checks' catalogue to what the checks produce: every result of a
// spread of healthy and broken clusters is listed in it with its name,
// scope, status and severity, and every listed outcome occurs.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/checks/rqlite.h"
#include "tests/support/rqlite_fixtures.h"

namespace {

using inspector::ClusterData;
using inspector::NodeData;
using inspector::RQLiteStatus;

constexpr int kNodes = 3;

// Node i of a healthy three-node cluster; node 0 leads.
NodeData memberOfThree(int i) {
  RQLiteStatus s = testsupport::HealthyRQLiteStatus();
  s.VoterReported = true;
  s.NumPeers = kNodes - 1;
  if (i == 0) {
    s.RaftState = "Leader";
    s.LastContact = "";
  }

  NodeData n;
  n.Node.User = "ops";
  n.Node.Host = "192.0.2." + std::to_string(11 + i);
  n.RQLite = testsupport::HealthyRQLiteData(std::move(s));
  for (int peer = 0; peer < kNodes; ++peer) {
    std::string addr = "192.0.2." + std::to_string(11 + peer) + ":7002";
    (*n.RQLite->Nodes)[addr] = inspector::RQLiteNode{addr, true, peer == 0, true, 0.001, ""};
  }
  return n;
}

using Change = std::function<void(std::vector<NodeData>&)>;

// Changes the status of node 0.
Change first(std::function<void(RQLiteStatus&)> f) {
  return [f](std::vector<NodeData>& nodes) { f(*nodes[0].RQLite->Status); };
}

// Changes the status of every node.
Change each(std::function<void(RQLiteStatus&)> f) {
  return [f](std::vector<NodeData>& nodes) {
    for (NodeData& n : nodes) f(*n.RQLite->Status);
  };
}

ClusterData cluster(const Change& change) {
  std::vector<NodeData> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(memberOfThree(i));
  change(nodes);
  ClusterData data;
  for (NodeData& n : nodes) data.Nodes.emplace(n.Node.Host, std::move(n));
  return data;
}

const std::vector<Change>& scenarios() {
  static const std::vector<Change> all = {
      [](std::vector<NodeData>&) {},
      [](std::vector<NodeData>& n) { n[0].RQLite->Responsive = false; },
      [](std::vector<NodeData>& n) { n[0].RQLite->Readyz->Ready = false; },
      [](std::vector<NodeData>& n) { n[0].RQLite->Status.reset(); },
      [](std::vector<NodeData>& n) { n.resize(1); },
      [](std::vector<NodeData>& n) { n[1].RQLite->Nodes->begin()->second.Reachable = false; },
      // More unreachable members than are listed one by one.
      [](std::vector<NodeData>& n) {
        for (int i = 0; i < 100; ++i) {
          const std::string key = "198.51.100." + std::to_string(i) + ":7002";
          (*n[1].RQLite->Nodes)[key] = inspector::RQLiteNode{key, false, false, true, 0, ""};
        }
      },
      // A read-only member, and a read-only node.
      [](std::vector<NodeData>& n) {
        const std::string key = "192.0.2.14:7002";
        for (NodeData& node : n) {
          (*node.RQLite->Nodes)[key] = inspector::RQLiteNode{key, true, false, false, 0.001, ""};
        }
        n[2].RQLite->Status->Voter = false;
        n[2].RQLite->Status->NumPeers = 0;
      },
      // The leader not reached, the others naming it and its address.
      [](std::vector<NodeData>& n) {
        n[0].RQLite->Status.reset();
        for (NodeData& node : n) {
          if (node.RQLite->Status) node.RQLite->Status->LeaderAddr = "192.0.2.11:7002";
        }
      },
      first([](RQLiteStatus& s) { s.RaftState = "Candidate"; }),
      first([](RQLiteStatus& s) { s.RaftState = "Shutdown"; }),
      each([](RQLiteStatus& s) { s.RaftState = "Leader"; }),
      first([](RQLiteStatus& s) { s.LeaderNodeID = ""; }),
      each([](RQLiteStatus& s) { s.Voter = false; }),
      first([](RQLiteStatus& s) { s.NumPeers = 7; }),
      first([](RQLiteStatus& s) { s.CommitIndex += 50; }),
      first([](RQLiteStatus& s) { s.CommitIndex += 500; }),
      first([](RQLiteStatus& s) { s.CommitIndex += 5000; }),
      // Replaying after a restart.
      first([](RQLiteStatus& s) {
        s.CommitIndex += 5000;
        s.SecondsSinceStart = 5;
      }),
      first([](RQLiteStatus& s) { s.FsmPending = 5; }),
      first([](RQLiteStatus& s) { s.FsmPending = 50; }),
      first([](RQLiteStatus& s) { s.LastLogTerm = 6; }),
      first([](RQLiteStatus& s) { s.FsmIndex -= 1; }),
      first([](RQLiteStatus& s) { s.FsmIndex += 3; }),
      each([](RQLiteStatus& s) {
        s.CommitIndex = s.AppliedIndex = s.DBAppliedIndex = s.FsmIndex = 50000;
      }),
      first([](RQLiteStatus& s) { s.LastSnapshot = 0; }),
      first([](RQLiteStatus& s) { s.Goroutines = 500; }),
      first([](RQLiteStatus& s) { s.Goroutines = 5000; }),
      first([](RQLiteStatus& s) { s.HeapAlloc = 600ull << 20; }),
      first([](RQLiteStatus& s) { s.HeapAlloc = 2000ull << 20; }),
      first([](RQLiteStatus& s) { s.Term = 8; }),
      first([](RQLiteStatus& s) { s.AppliedIndex += 500; }),
      first([](RQLiteStatus& s) { s.AppliedIndex += 5000; }),
      first([](RQLiteStatus& s) { s.Version = "v8.37.0"; }),
      first([](RQLiteStatus& s) { s.DBSize *= 2; }),
  };
  return all;
}

TEST(CheckCatalogue, ListsEveryResultTheChecksProduceAndNothingElse) {
  using Key = std::tuple<std::string, std::string, int>;  // id, status, severity
  std::set<Key> listed, seen;
  std::set<std::string> ids;
  for (const checks::CheckInfo& info : checks::RQLiteCatalogue()) {
    EXPECT_TRUE(ids.insert(std::string(info.id)).second) << "listed twice: " << info.id;
    for (const checks::CheckOutcome& o : info.outcomes) {
      listed.emplace(info.id, o.status, static_cast<int>(o.severity));
    }
  }

  std::vector<ClusterData> clusters;
  for (const Change& change : scenarios()) clusters.push_back(cluster(change));
  // Some hosts chosen, no leader and no voter among them: the verdicts that
  // the nodes left out could change are skips.
  ClusterData chosen = cluster(each([](RQLiteStatus& s) {
    s.RaftState = "Follower";
    s.Voter = false;
  }));
  chosen.Selection = inspector::NodeSelection{kNodes, kNodes + 2};
  clusters.push_back(std::move(chosen));

  for (std::size_t i = 0; i < clusters.size(); ++i) {
    std::vector<inspector::CheckResult> results = checks::CheckRQLite(clusters[i]);
    for (inspector::CheckResult& r : checks::CheckRQLiteAllChecks(clusters[i])) {
      results.push_back(std::move(r));
    }
    for (const inspector::CheckResult& r : results) {
      const checks::CheckInfo* info = nullptr;
      for (const checks::CheckInfo& c : checks::RQLiteCatalogue()) {
        if (c.id == r.ID) info = &c;
      }
      ASSERT_NE(info, nullptr) << "scenario " << i << ": " << r.ID << " is not in the catalogue";
      EXPECT_EQ(info->name, r.Name) << r.ID;
      EXPECT_EQ(r.Subsystem, "rqlite") << r.ID;
      EXPECT_EQ(info->per_node, !r.Node.empty()) << r.ID;
      Key key{r.ID, r.Status, static_cast<int>(r.Severity)};
      EXPECT_TRUE(listed.count(key))
          << "scenario " << i << ": " << r.ID << " " << r.Status << " with severity "
          << static_cast<int>(r.Severity) << " is not in the catalogue";
      seen.insert(key);
    }
  }
  for (const Key& key : listed) {
    EXPECT_TRUE(seen.count(key)) << "no scenario produced " << std::get<0>(key) << " "
                                 << std::get<1>(key) << " with severity " << std::get<2>(key);
  }
}

// Each registered RQLite checker lists as its per-node checks exactly those
// it gives, so that the metrics keep a series for each check a run can
// give and for no other.
TEST(CheckCatalogue, EachRQLiteCheckerListsThePerNodeChecksItGives) {
  const std::vector<inspector::Checker> saved = inspector::Checkers();
  inspector::Checkers().clear();
  checks::RegisterRQLite();
  const std::vector<const inspector::Checker*> registered = inspector::SelectedCheckers({}, true);
  ASSERT_EQ(registered.size(), 2u);
  for (const inspector::Checker* checker : registered) {
    SCOPED_TRACE(checker->all_checks_only ? "under --all-checks" : "every run");
    std::set<std::string> given;
    for (const Change& change : scenarios()) {
      for (const inspector::CheckResult& r :
           checker->fn(cluster(change), inspector::kNoExpectations)) {
        if (!r.Node.empty()) given.insert(r.ID);
      }
    }
    EXPECT_EQ(std::set<std::string>(checker->node_checks.begin(), checker->node_checks.end()),
              given);
  }
  inspector::Checkers() = saved;
}

}  // namespace
