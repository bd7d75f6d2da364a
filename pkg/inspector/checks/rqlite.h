#pragma once
// The "rqlite" checker: RQLite health of every node on its own, then the
// comparisons across nodes. Pure functions over the finished ClusterData
// and the operator's expectations (levels, read-only roles); the returned
// lists belong to the caller.

#include <cstddef>
#include <string_view>
#include <vector>

#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/collector/records.h"

namespace checks {

// A check that gives one result per element of a list in a node's answer
// (rqlite.node_reachable: one per unreachable member) gives at most
// kMaxResultsPerList of them per node, then one more with the same outcome
// that counts the rest and names the first kNamedBeyondLimit of those. A
// real cluster is far smaller; the bound keeps a node's answer from
// multiplying the results.
inline constexpr std::size_t kMaxResultsPerList = 64;
inline constexpr std::size_t kNamedBeyondLimit = 3;
// The Element of each listed result is the element's key (the member's);
// the one result that counts the rest has this one.
inline constexpr std::string_view kMoreElements = "(more)";

// Registers CheckRQLite under "rqlite", and CheckRQLiteAllChecks as the
// checker "rqlite" adds under --all-checks, each with its per-node checks;
// called once at start-up.
void RegisterRQLite();

// Per-node results of every node with an RQLite section (node after node),
// then the cross-node results.
std::vector<inspector::CheckResult> CheckRQLite(
    const inspector::ClusterData& data,
    const inspector::Expectations& expect = inspector::kNoExpectations);

// The --all-checks results of the "rqlite" subsystem: rqlite.apply_lag for
// every node with a parsed status, in inventory order.
std::vector<inspector::CheckResult> CheckRQLiteApplyLag(
    const inspector::ClusterData& data,
    const inspector::Expectations& expect = inspector::kNoExpectations);

// rqlite.membership_agreement for every node with a parsed status and a
// member list, in inventory order: whether its list, votes included, is the
// membership rqlite.quorum counts. None when no list counts.
std::vector<inspector::CheckResult> CheckRQLiteMembership(
    const inspector::ClusterData& data,
    const inspector::Expectations& expect = inspector::kNoExpectations);

// The --all-checks results of "rqlite": CheckRQLiteApplyLag's, then
// CheckRQLiteMembership's.
std::vector<inspector::CheckResult> CheckRQLiteAllChecks(
    const inspector::ClusterData& data,
    const inspector::Expectations& expect = inspector::kNoExpectations);

// The checks of one node; `node` must have an RQLite section.
std::vector<inspector::CheckResult> checkRQLitePerNode(
    const inspector::NodeData& node, const inspector::ClusterData& data,
    const inspector::Expectations& expect = inspector::kNoExpectations);

// Number of nodes whose RQLite section is present, answered or not.
std::size_t countRQLiteNodes(const inspector::ClusterData& data);

// The cluster-wide comparisons over the nodes with a parsed status.
std::vector<inspector::CheckResult> checkRQLiteCrossNode(
    const inspector::ClusterData& data,
    const inspector::Expectations& expect = inspector::kNoExpectations);

// One way a check can come out: its status and the severity it then has.
struct CheckOutcome {
  std::string_view status;  // "pass", "fail", "warn" or "skip"
  inspector::Severity severity;
};

// One check CheckRQLite can produce.
struct CheckInfo {
  std::string_view id;
  std::string_view name;
  bool per_node;  // false: cluster-wide, reported without a node
  std::vector<CheckOutcome> outcomes;
};

// The ID and name every result of one check carries.
struct CheckName {
  std::string_view id;
  std::string_view name;
};

// The checks of the "rqlite" checker, each named only here: their results
// carry these, and RQLiteCatalogue lists them, so the two cannot drift.
namespace rqlite {
inline constexpr CheckName kResponsive{"rqlite.responsive", "RQLite HTTP endpoint responsive"};
inline constexpr CheckName kReadyz{"rqlite.readyz", "Full readiness check"};
inline constexpr CheckName kStatusParsed{"rqlite.status_parsed", "Status JSON parseable"};
inline constexpr CheckName kRaftState{"rqlite.raft_state", "Raft state valid"};
inline constexpr CheckName kLeaderKnown{"rqlite.leader_known", "Leader identity known"};
inline constexpr CheckName kVoter{"rqlite.voter", "Node is voter"};
inline constexpr CheckName kNumPeers{"rqlite.num_peers", "Peer count matches expected"};
inline constexpr CheckName kCommitAppliedGap{"rqlite.commit_applied_gap",
                                             "Commit/applied index close"};
inline constexpr CheckName kFsmPending{"rqlite.fsm_pending", "FSM pending queue empty"};
inline constexpr CheckName kLastContact{"rqlite.last_contact", "Follower last contact recent"};
inline constexpr CheckName kLogTermMatch{"rqlite.log_term_match", "Last log term matches current"};
inline constexpr CheckName kDBFsmSync{"rqlite.db_fsm_sync", "DB applied index matches FSM index"};
inline constexpr CheckName kSnapshotRecent{"rqlite.snapshot_recent", "Snapshot recent"};
inline constexpr CheckName kHasSnapshot{"rqlite.has_snapshot", "At least one snapshot exists"};
inline constexpr CheckName kDBSize{"rqlite.db_size", "Database size reported"};
inline constexpr CheckName kGoroutines{"rqlite.goroutines", "Goroutine count healthy"};
inline constexpr CheckName kMemory{"rqlite.memory", "Memory usage healthy"};
inline constexpr CheckName kVersion{"rqlite.version", "Version reported"};
inline constexpr CheckName kNodeReachable{"rqlite.node_reachable", "Cluster node reachable"};
inline constexpr CheckName kAllReachable{"rqlite.all_reachable", "All cluster nodes reachable"};
// Judged only under --all-checks.
inline constexpr CheckName kApplyLag{"rqlite.apply_lag", "State machine keeps up with commits"};
inline constexpr CheckName kMembershipAgreement{"rqlite.membership_agreement",
                                                "Nodes agree on cluster members"};
inline constexpr CheckName kCrossNode{"rqlite.cross_node", "Cross-node checks"};
inline constexpr CheckName kSingleLeader{"rqlite.single_leader", "Exactly one leader in cluster"};
inline constexpr CheckName kTermConsistent{"rqlite.term_consistent", "All nodes same Raft term"};
inline constexpr CheckName kLeaderAgreement{"rqlite.leader_agreement", "All nodes agree on leader"};
inline constexpr CheckName kIndexConvergence{"rqlite.index_convergence",
                                             "Applied index convergence"};
inline constexpr CheckName kVersionConsistent{"rqlite.version_consistent",
                                              "Version consistent across nodes"};
inline constexpr CheckName kDBSizeConvergence{"rqlite.db_size_convergence",
                                              "Database size converged"};
inline constexpr CheckName kQuorum{"rqlite.quorum", "Quorum maintained"};
}  // namespace rqlite

// Every check of the "rqlite" checker, per-node checks first, each in the
// order it runs (rqlite.apply_lag and rqlite.membership_agreement, of
// --all-checks only, after the per-node ones), with the outcomes it can
// have. The checks do not read it: it describes them for the documentation,
// and a test holds its outcomes to what the checks produce.
const std::vector<CheckInfo>& RQLiteCatalogue();

}  // namespace checks
