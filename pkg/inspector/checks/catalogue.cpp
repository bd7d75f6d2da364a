#include "pkg/inspector/checks/rqlite.h"

#include <utility>

namespace checks {

const std::vector<CheckInfo>& RQLiteCatalogue() {
  using S = inspector::Severity;
  constexpr std::string_view pass = inspector::StatusPass, fail = inspector::StatusFail,
                             warn = inspector::StatusWarn, skip = inspector::StatusSkip;
  const auto info = [](const CheckName& check, bool per_node, std::vector<CheckOutcome> outcomes) {
    return CheckInfo{check.id, check.name, per_node, std::move(outcomes)};
  };
  static const std::vector<CheckInfo> catalogue = {
      info(rqlite::kResponsive, true, {{pass, S::Critical}, {fail, S::Critical}}),
      info(rqlite::kReadyz, true, {{pass, S::Critical}, {fail, S::Critical}}),
      info(rqlite::kStatusParsed, true, {{skip, S::Critical}}),
      info(rqlite::kRaftState, true,
           {{pass, S::Critical}, {warn, S::Critical}, {fail, S::Critical}}),
      info(rqlite::kLeaderKnown, true, {{pass, S::Critical}, {fail, S::Critical}}),
      info(rqlite::kVoter, true, {{pass, S::Low}, {warn, S::Low}}),
      info(rqlite::kNumPeers, true, {{pass, S::Critical}, {fail, S::Critical}}),
      info(rqlite::kCommitAppliedGap, true,
           {{pass, S::Critical}, {warn, S::Critical}, {fail, S::Critical}}),
      info(rqlite::kFsmPending, true, {{pass, S::High}, {warn, S::High}, {fail, S::High}}),
      info(rqlite::kLastContact, true, {{pass, S::Critical}}),
      info(rqlite::kLogTermMatch, true, {{pass, S::Medium}, {warn, S::Medium}}),
      info(rqlite::kDBFsmSync, true, {{pass, S::Critical}, {fail, S::Critical}}),
      info(rqlite::kSnapshotRecent, true, {{pass, S::Medium}, {warn, S::Medium}}),
      info(rqlite::kHasSnapshot, true, {{pass, S::Medium}, {warn, S::Medium}}),
      info(rqlite::kDBSize, true, {{pass, S::Low}}),
      info(rqlite::kGoroutines, true, {{pass, S::Medium}, {warn, S::Medium}, {fail, S::High}}),
      info(rqlite::kMemory, true, {{pass, S::Medium}, {warn, S::Medium}, {fail, S::High}}),
      info(rqlite::kVersion, true, {{pass, S::Low}}),
      info(rqlite::kNodeReachable, true, {{fail, S::Critical}}),
      info(rqlite::kAllReachable, true, {{pass, S::Critical}}),
      info(rqlite::kApplyLag, true, {{pass, S::High}, {warn, S::High}, {fail, S::Critical}}),
      info(rqlite::kMembershipAgreement, true, {{pass, S::High}, {fail, S::High}}),
      info(rqlite::kCrossNode, false, {{skip, S::Critical}}),
      info(rqlite::kSingleLeader, false,
           {{pass, S::Critical}, {fail, S::Critical}, {skip, S::Critical}}),
      info(rqlite::kTermConsistent, false, {{pass, S::Critical}, {fail, S::Critical}}),
      info(rqlite::kLeaderAgreement, false, {{pass, S::Critical}, {fail, S::Critical}}),
      info(rqlite::kIndexConvergence, false,
           {{pass, S::Critical}, {warn, S::Critical}, {fail, S::Critical}}),
      info(rqlite::kVersionConsistent, false, {{pass, S::Medium}, {warn, S::Medium}}),
      info(rqlite::kDBSizeConvergence, false, {{pass, S::Medium}, {warn, S::High}}),
      info(rqlite::kQuorum, false, {{pass, S::Critical}, {fail, S::Critical}, {skip, S::Critical}}),
  };
  return catalogue;
}

}  // namespace checks
