#include "pkg/inspector/checks/rqlite.h"

namespace checks {

const std::vector<CheckInfo>& RQLiteCatalogue() {
  using S = inspector::Severity;
  constexpr std::string_view pass = inspector::StatusPass, fail = inspector::StatusFail,
                             warn = inspector::StatusWarn, skip = inspector::StatusSkip;
  static const std::vector<CheckInfo> catalogue = {
      {"rqlite.responsive", "RQLite HTTP endpoint responsive", true,
       {{pass, S::Critical}, {fail, S::Critical}}},
      {"rqlite.readyz", "Full readiness check", true, {{pass, S::Critical}, {fail, S::Critical}}},
      {"rqlite.status_parsed", "Status JSON parseable", true, {{skip, S::Critical}}},
      {"rqlite.raft_state", "Raft state valid", true,
       {{pass, S::Critical}, {warn, S::Critical}, {fail, S::Critical}}},
      {"rqlite.leader_known", "Leader identity known", true,
       {{pass, S::Critical}, {fail, S::Critical}}},
      {"rqlite.voter", "Node is voter", true, {{pass, S::Low}, {warn, S::Low}}},
      {"rqlite.num_peers", "Peer count matches expected", true,
       {{pass, S::Critical}, {fail, S::Critical}}},
      {"rqlite.commit_applied_gap", "Commit/applied index close", true,
       {{pass, S::Critical}, {warn, S::Critical}, {fail, S::Critical}}},
      {"rqlite.fsm_pending", "FSM pending queue empty", true,
       {{pass, S::High}, {warn, S::High}, {fail, S::High}}},
      {"rqlite.last_contact", "Follower last contact recent", true, {{pass, S::Critical}}},
      {"rqlite.log_term_match", "Last log term matches current", true,
       {{pass, S::Medium}, {warn, S::Medium}}},
      {"rqlite.db_fsm_sync", "DB applied index matches FSM index", true,
       {{pass, S::Critical}, {fail, S::Critical}}},
      {"rqlite.snapshot_recent", "Snapshot recent", true, {{pass, S::Medium}, {warn, S::Medium}}},
      {"rqlite.has_snapshot", "At least one snapshot exists", true,
       {{pass, S::Medium}, {warn, S::Medium}}},
      {"rqlite.db_size", "Database size reported", true, {{pass, S::Low}}},
      {"rqlite.goroutines", "Goroutine count healthy", true,
       {{pass, S::Medium}, {warn, S::Medium}, {fail, S::High}}},
      {"rqlite.memory", "Memory usage healthy", true,
       {{pass, S::Medium}, {warn, S::Medium}, {fail, S::High}}},
      {"rqlite.version", "Version reported", true, {{pass, S::Low}}},
      {"rqlite.node_reachable", "Cluster node reachable", true, {{fail, S::Critical}}},
      {"rqlite.all_reachable", "All cluster nodes reachable", true, {{pass, S::Critical}}},
      {"rqlite.cross_node", "Cross-node checks", false, {{skip, S::Critical}}},
      {"rqlite.single_leader", "Exactly one leader in cluster", false,
       {{pass, S::Critical}, {fail, S::Critical}, {skip, S::Critical}}},
      {"rqlite.term_consistent", "All nodes same Raft term", false,
       {{pass, S::Critical}, {fail, S::Critical}}},
      {"rqlite.leader_agreement", "All nodes agree on leader", false,
       {{pass, S::Critical}, {fail, S::Critical}}},
      {"rqlite.index_convergence", "Applied index convergence", false,
       {{pass, S::Critical}, {warn, S::Critical}, {fail, S::Critical}}},
      {"rqlite.version_consistent", "Version consistent across nodes", false,
       {{pass, S::Medium}, {warn, S::Medium}}},
      {"rqlite.db_size_convergence", "Database size converged", false,
       {{pass, S::Medium}, {warn, S::High}}},
      {"rqlite.quorum", "Quorum maintained", false,
       {{pass, S::Critical}, {fail, S::Critical}, {skip, S::Critical}}},
  };
  return catalogue;
}

}  // namespace checks
