#pragma once
// The RQLite records of a healthy node, for the tests of the checks: each
// test starts from these and changes only the fields its case is about.

#include <optional>
#include <utility>

#include "pkg/inspector/collector/records.h"

namespace testsupport {

// The status a healthy follower of a lone-node cluster reports: a voter
// following node-1 in term 5 without peers, every index at 1000, the last
// snapshot at 900, a small database and a light runtime.
inline inspector::RQLiteStatus HealthyRQLiteStatus() {
  inspector::RQLiteStatus s;
  s.RaftState = "Follower";
  s.LeaderNodeID = "node-1";
  s.Voter = true;
  s.NumPeers = 0;
  s.Term = 5;
  s.LastLogTerm = 5;
  s.CommitIndex = 1000;
  s.AppliedIndex = 1000;
  s.FsmPending = 0;
  s.LastContact = "1.5ms";
  s.DBAppliedIndex = 1000;
  s.FsmIndex = 1000;
  s.LastSnapshot = 900;
  s.DBSize = 4096;
  s.DBSizeFriendly = "4.1kB";
  s.Goroutines = 50;
  s.HeapAlloc = 10u << 20;
  s.Version = "v8.0.0";
  return s;
}

// The RQLite section of a responsive node that is ready on all three counts,
// with `status` (none: it could not be parsed) and an empty member list.
inline inspector::RQLiteData HealthyRQLiteData(
    std::optional<inspector::RQLiteStatus> status = HealthyRQLiteStatus()) {
  inspector::RQLiteData rq;
  rq.Responsive = true;
  rq.Status = std::move(status);
  rq.Readyz = inspector::RQLiteReadyz{true, "ready", "ready", "ready", "ok"};
  rq.Nodes = inspector::RQLiteNodes{};
  return rq;
}

}  // namespace testsupport
