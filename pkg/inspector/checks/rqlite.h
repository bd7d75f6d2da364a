#pragma once
// The "rqlite" checker: RQLite health of every node on its own, then the
// comparisons across nodes. Pure functions over the finished ClusterData;
// the returned lists belong to the caller.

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

// Registers CheckRQLite under "rqlite"; called once at start-up.
void RegisterRQLite();

// Per-node results of every node with an RQLite section (node after node),
// then the cross-node results.
std::vector<inspector::CheckResult> CheckRQLite(const inspector::ClusterData& data);

// The checks of one node; `node` must have an RQLite section.
std::vector<inspector::CheckResult> checkRQLitePerNode(const inspector::NodeData& node,
                                                       const inspector::ClusterData& data);

// Number of nodes whose RQLite section is present, answered or not.
std::size_t countRQLiteNodes(const inspector::ClusterData& data);

// The cluster-wide comparisons over the nodes with a parsed status.
std::vector<inspector::CheckResult> checkRQLiteCrossNode(const inspector::ClusterData& data);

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

// Every check of the "rqlite" checker, per-node checks first, each in the
// order it runs. The checks do not read it: it describes them for the
// documentation, and a test holds it to what the checks produce.
const std::vector<CheckInfo>& RQLiteCatalogue();

}  // namespace checks
