// The cross-node checks over inputs far larger than a real cluster, each
// within seconds: the loops that compared every node with every other (or
// with every group) took minutes here.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/checks/rqlite.h"

namespace {

// 100,000 followers, each in a term and at a version of its own, all
// naming a leader that is none of them: every node its own group, and the
// unreached leader looked for among all the nodes once per node.
TEST(CrossNodeScale, NodesInGroupsOfTheirOwnAreJudgedInSeconds) {
  constexpr int kNodes = 100000;
  inspector::RQLiteNodes members;
  members["gone"] = inspector::RQLiteNode{"10.255.0.1:4002", true, true, true, 0.001, ""};
  inspector::ClusterData data;
  for (int i = 0; i < kNodes; ++i) {
    inspector::NodeData n;
    n.Node.User = "ops";
    n.Node.Host = fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255);
    n.Node.Line = static_cast<std::size_t>(i) + 1;
    inspector::RQLiteStatus s;
    s.RaftState = "Follower";
    s.NodeID = n.Node.Host;
    s.LeaderNodeID = "gone";
    s.LeaderAddr = "10.255.0.1:4002";
    s.Term = static_cast<std::uint64_t>(i) + 1;
    s.Version = fmt::format("v8.{}", i);
    s.AppliedIndex = 100;
    s.Voter = s.VoterReported = true;
    inspector::RQLiteData rq;
    rq.Responsive = true;
    rq.Status = s;
    rq.Nodes = members;
    n.RQLite = std::move(rq);
    data.Nodes[n.Node.Host] = std::move(n);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::vector<inspector::CheckResult> results = checks::checkRQLiteCrossNode(data);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.front().ID, checks::rqlite::kSingleLeader.id);
  EXPECT_EQ(results.front().Message, "no leader among the reached nodes; leader gone not reached");
}

}  // namespace
