#include "pkg/inspector/checks/rqlite.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/platform/quote.h"

namespace checks {

using inspector::CheckResult;
using inspector::ClusterData;
using inspector::NodeData;
using inspector::RQLiteStatus;
using inspector::Severity;

namespace {

constexpr std::string_view kSubsystem = inspector::kSubsystemRQLite;

using Constructor = CheckResult (*)(std::string, std::string, std::string, std::string, std::string,
                                    Severity);

// Appends results of subsystem "rqlite" about one node (empty for the cluster).
class Emitter {
 public:
  Emitter(std::vector<CheckResult>& out, std::string node) : out_(out), node_(std::move(node)) {}

  void operator()(Constructor make, const CheckName& check, std::string msg, Severity sev,
                  std::string element = {}) {
    out_.push_back(make(std::string(check.id), std::string(check.name), std::string(kSubsystem),
                        node_, std::move(msg), sev));
    out_.back().Element = std::move(element);
  }

 private:
  std::vector<CheckResult>& out_;
  std::string node_;
};

// ---- per-node checks ----

void checkReadiness(const inspector::RQLiteReadyz& r, Emitter& emit) {
  constexpr CheckName check = rqlite::kReadyz;
  if (r.Ready) {
    emit(inspector::Pass, check, "node, leader, store all ready", Severity::Critical);
    return;
  }
  // The components that said they are not ready; RQLite writes no line
  // after the first failing one, so one not named is left out. With none
  // said (a body curl -f dropped), every component but a ready one.
  const bool any_said = (!r.Node.empty() && r.Node != "ready") ||
                        (!r.Leader.empty() && r.Leader != "ready") ||
                        (!r.Store.empty() && r.Store != "ready");
  std::vector<std::string> parts;
  for (const auto& [name, state] : {std::pair<std::string_view, const std::string&>{"node", r.Node},
                                    {"leader", r.Leader},
                                    {"store", r.Store}}) {
    if (state != "ready" && (!any_said || !state.empty())) {
      parts.push_back(fmt::format("{}: {}", name, state));
    }
  }
  emit(inspector::Fail, check, "not ready: " + fmt::to_string(fmt::join(parts, ", ")),
       Severity::Critical);
}

void checkRaftState(const RQLiteStatus& s, Emitter& emit) {
  constexpr CheckName check = rqlite::kRaftState;
  const std::string& state = s.RaftState;
  if (state == "Leader" || state == "Follower") {
    emit(inspector::Pass, check, fmt::format("state={}", state), Severity::Critical);
  } else if (state == "Candidate") {
    emit(inspector::Warn, check, "state=Candidate (election in progress)", Severity::Critical);
  } else if (state == "Shutdown") {
    emit(inspector::Fail, check, "state=Shutdown", Severity::Critical);
  } else {
    emit(inspector::Fail, check, fmt::format("unexpected state={}", platform::Quote(state)),
         Severity::Critical);
  }
}

void checkLeaderKnown(const RQLiteStatus& s, Emitter& emit) {
  constexpr CheckName check = rqlite::kLeaderKnown;
  if (s.LeaderNodeID.empty()) {
    emit(inspector::Fail, check, "leader node_id is empty", Severity::Critical);
  } else {
    emit(inspector::Pass, check, fmt::format("leader={}", s.LeaderNodeID), Severity::Critical);
  }
}

// A node whose role is declared read-only passes as a non-voter and warns
// as a voter.
void checkVoter(const RQLiteStatus& s, bool read_only, Emitter& emit) {
  constexpr CheckName check = rqlite::kVoter;
  if (read_only) {
    emit(s.Voter ? inspector::Warn : inspector::Pass, check,
         s.Voter ? "voter=true (declared read-only by role)" : "voter=false (read-only by role)",
         Severity::Low);
  } else if (s.Voter) {
    emit(inspector::Pass, check, "voter=true", Severity::Low);
  } else {
    emit(inspector::Warn, check, "voter=false (non-voter)", Severity::Low);
  }
}

// With hosts selected the expected count is that of the whole environment:
// the unselected nodes are peers all the same.
std::size_t clusterSize(const ClusterData& data) {
  return data.Selection ? data.Selection->Environment : countRQLiteNodes(data);
}

// The Raft library counts as peers the other voters, and none on a node
// that does not vote. Where the status says whether the node votes (servers
// before 7.14.2 leave that out, and then no voter flag is trusted, the
// member list's neither), a non-voter expects none and a member list with
// non-voters its other voters; otherwise every node of the environment but
// this one and those declared read-only by role is a peer, and a node
// declared read-only has none.
void checkNumPeers(const RQLiteStatus& s, const std::optional<inspector::RQLiteNodes>& members,
                   std::size_t count, bool read_only, std::size_t read_only_nodes, Emitter& emit) {
  if (!read_only) count = count > read_only_nodes ? count - read_only_nodes : 0;
  std::int64_t expected = count > 0 ? static_cast<std::int64_t>(count) - 1 : 0;
  std::string why;
  if (read_only && !s.VoterReported) {
    expected = 0;
    why = ": not a voter (read-only by role)";
  } else if (s.VoterReported && !s.Voter) {
    expected = 0;
    why = ": not a voter";
  } else if (s.VoterReported && members) {
    const auto voters = static_cast<std::size_t>(std::count_if(
        members->begin(), members->end(), [](const auto& entry) { return entry.second.Voter; }));
    if (voters < members->size()) {
      expected = voters > 0 ? static_cast<std::int64_t>(voters) - 1 : 0;
      why = fmt::format(": {} of {} members vote", voters, members->size());
    }
  }
  emit(s.NumPeers == expected ? inspector::Pass : inspector::Fail, rqlite::kNumPeers,
       fmt::format("peers={} (expected {}{})", s.NumPeers, expected, why), Severity::Critical);
}

// How long after its start a node may still be replaying its log: the
// entries since its last snapshot, at most the snapshot threshold plus the
// trailing logs (8,192 + 10,240 by default), apply in seconds even on a
// loaded machine, so two minutes leave a wide margin. Within it a gap reads
// as the replay it is, by the node's own clock (node.current_time minus
// node.start_time), never the workstation's.
constexpr std::int64_t kReplayGraceSeconds = 120;

// "; replaying (started 12s ago)" for a node within the replay grace.
std::optional<std::string> replaying(const RQLiteStatus& s) {
  if (!s.SecondsSinceStart || *s.SecondsSinceStart < 0 ||
      *s.SecondsSinceStart > kReplayGraceSeconds) {
    return std::nullopt;
  }
  return fmt::format("; replaying (started {}s ago)", *s.SecondsSinceStart);
}

// Committed entries not yet handed to the state machine: up to the warn
// level pass, up to the fail level warn (inspector::Thresholds: 2, 100). The
// live cluster (tests/cluster, docs/report.md) shows 0 at 200 and 1,000
// writes/s and across a leader's death; a replaying node hands on whole
// batches at once.
void checkCommitAppliedGap(const RQLiteStatus& s, const inspector::Levels& levels, Emitter& emit) {
  if (s.CommitIndex == 0 || s.AppliedIndex == 0) return;
  constexpr CheckName check = rqlite::kCommitAppliedGap;
  const std::uint64_t gap = s.CommitIndex > s.AppliedIndex ? s.CommitIndex - s.AppliedIndex : 0;
  const std::string msg =
      fmt::format("commit={} applied={} gap={}", s.CommitIndex, s.AppliedIndex, gap);
  if (gap <= levels.warn) {
    emit(inspector::Pass, check, msg, Severity::Critical);
  } else if (const std::optional<std::string> replay = replaying(s)) {
    emit(inspector::Warn, check, msg + *replay, Severity::Critical);
  } else if (gap <= levels.fail) {
    emit(inspector::Warn, check, msg + " (lagging)", Severity::Critical);
  } else {
    emit(inspector::Fail, check, msg + " (severely behind)", Severity::Critical);
  }
}

// The library queues at most 128 batches for the state machine. Under
// ordinary writes the live cluster shows 0 to 2 (1 warns at the default
// warn level 0, as it has always done); a node replaying its log after a
// restart fills the queue (128 with a slow state machine), which within the
// replay grace is the replay, not a backlog. Above the fail level (10) it
// fails. (The live cluster's state machine is fast: 0 at 1,000 writes/s;
// RQLite's SQLite is slower.)
void checkFsmPending(const RQLiteStatus& s, const inspector::Levels& levels, Emitter& emit) {
  constexpr CheckName check = rqlite::kFsmPending;
  if (s.FsmPending <= levels.warn) {
    emit(inspector::Pass, check, fmt::format("fsm_pending={}", s.FsmPending), Severity::High);
  } else if (s.FsmPending <= levels.fail) {
    emit(inspector::Warn, check, fmt::format("fsm_pending={}", s.FsmPending), Severity::High);
  } else if (const std::optional<std::string> replay = replaying(s)) {
    emit(inspector::Warn, check, fmt::format("fsm_pending={}{}", s.FsmPending, *replay),
         Severity::High);
  } else {
    emit(inspector::Fail, check, fmt::format("fsm_pending={} (backlog)", s.FsmPending),
         Severity::High);
  }
}

void checkLastContact(const RQLiteStatus& s, Emitter& emit) {
  if (s.RaftState != "Follower" || s.LastContact.empty()) return;
  emit(inspector::Pass, rqlite::kLastContact, fmt::format("last_contact={}", s.LastContact),
       Severity::Critical);
}

void checkLogTermMatch(const RQLiteStatus& s, Emitter& emit) {
  if (s.LastLogTerm == 0 || s.Term == 0) return;
  constexpr CheckName check = rqlite::kLogTermMatch;
  const std::string msg = fmt::format("term={} last_log_term={}", s.Term, s.LastLogTerm);
  if (s.Term == s.LastLogTerm) {
    emit(inspector::Pass, check, msg, Severity::Medium);
  } else {
    emit(inspector::Warn, check, msg + " (mismatch)", Severity::Medium);
  }
}

void checkDBFsmSync(const RQLiteStatus& s, Emitter& emit) {
  if (s.DBAppliedIndex == 0 || s.FsmIndex == 0) return;
  constexpr CheckName check = rqlite::kDBFsmSync;
  const std::string msg = fmt::format("db_applied={} fsm={}", s.DBAppliedIndex, s.FsmIndex);
  // The FSM index moves with every entry applied, the database's only with
  // those that change it: strong reads and no-ops put the FSM index ahead.
  if (s.DBAppliedIndex == s.FsmIndex) {
    emit(inspector::Pass, check, msg, Severity::Critical);
  } else if (s.FsmIndex > s.DBAppliedIndex) {
    emit(inspector::Pass, check, msg + " (reads or no-ops since the last write)",
         Severity::Critical);
  } else {
    emit(inspector::Fail, check, msg + " (diverged)", Severity::Critical);
  }
}

// With the node's threshold: the library takes a snapshot once the log has
// grown that far past the last one, but looks only every snapshot interval
// (with up to as much again of jitter), so under writes the gap runs past
// the threshold before each snapshot. Twice the threshold means one was due
// a whole threshold ago and was not taken. Noisy under load, kept: the
// library looks only every snapshot interval (plus up to as much again),
// so the gap grows by the writes of up to two intervals. On the live
// cluster (threshold 256, interval 1 s, 1,000 writes/s) the gap reads 535
// to 1,888 between snapshots and warns; at RQLite's defaults (8,192 every
// 120 s) 200 writes/s alone pass 16,384 within one interval.
constexpr std::uint64_t kSnapshotThresholdsOverdue = 2;

// Without the node's own snapshot threshold, a gap of `gap_warn` entries
// since the last snapshot warns.
void checkSnapshotRecent(const RQLiteStatus& s, std::uint64_t gap_warn, Emitter& emit) {
  if (s.LastSnapshot == 0 || s.AppliedIndex == 0) return;
  constexpr CheckName check = rqlite::kSnapshotRecent;
  const std::uint64_t gap = s.AppliedIndex > s.LastSnapshot ? s.AppliedIndex - s.LastSnapshot : 0;
  const std::string msg =
      fmt::format("snapshot_index={} applied={} gap={}", s.LastSnapshot, s.AppliedIndex, gap);
  const std::uint64_t threshold = s.SnapshotThreshold;
  if (threshold == 0) {
    if (gap < gap_warn) {
      emit(inspector::Pass, check, msg, Severity::Medium);
    } else {
      emit(inspector::Warn, check, msg + " (old snapshot)", Severity::Medium);
    }
  } else if (gap / kSnapshotThresholdsOverdue < threshold) {
    emit(inspector::Pass, check, msg, Severity::Medium);
  } else {
    emit(inspector::Warn, check,
         fmt::format("{} (old snapshot: the node snapshots every {} entries)", msg, threshold),
         Severity::Medium);
  }
}

// Noisy, kept: past the threshold the first snapshot still waits for the
// library's next look (every snapshot interval, 120 s by default), so a
// new cluster's nodes warn "no snapshots found" from 8,192 entries on
// until then (on the live cluster, 10,665 entries 40 s after the start).
void checkHasSnapshot(const RQLiteStatus& s, Emitter& emit) {
  constexpr CheckName check = rqlite::kHasSnapshot;
  // The log the first snapshot is counted against.
  const std::uint64_t logged = std::max(s.LastLogIndex, s.AppliedIndex);
  if (s.LastSnapshot != 0) {
    emit(inspector::Pass, check, fmt::format("last_snapshot_index={}", s.LastSnapshot),
         Severity::Medium);
  } else if (s.SnapshotThreshold != 0 && logged < s.SnapshotThreshold) {
    emit(inspector::Pass, check,
         fmt::format("no snapshot yet; none due before {} entries (log at {})", s.SnapshotThreshold,
                     logged),
         Severity::Medium);
  } else {
    emit(inspector::Warn, check, "no snapshots found", Severity::Medium);
  }
}

void checkDBSize(const RQLiteStatus& s, Emitter& emit) {
  if (s.DBSizeFriendly.empty()) return;
  emit(inspector::Pass, rqlite::kDBSize, fmt::format("db_size={}", s.DBSizeFriendly),
       Severity::Low);
}

// Goroutines: under the warn level pass, from the fail level on fail
// (200, 1,000). The live cluster's node server runs 9 to 78 under 1,000
// writes/s, 129 while snapshots are taken every second (RQLite itself runs
// about 40 idle).
void checkGoroutines(const RQLiteStatus& s, const inspector::Levels& levels, Emitter& emit) {
  if (s.Goroutines <= 0) return;
  constexpr CheckName check = rqlite::kGoroutines;
  const auto count = static_cast<std::uint64_t>(s.Goroutines);
  if (count < levels.warn && count < levels.fail) {
    emit(inspector::Pass, check, fmt::format("goroutines={}", s.Goroutines), Severity::Medium);
  } else if (count >= levels.fail) {
    emit(inspector::Fail, check, fmt::format("goroutines={} (high)", s.Goroutines), Severity::High);
  } else {
    emit(inspector::Warn, check, fmt::format("goroutines={} (elevated)", s.Goroutines),
         Severity::Medium);
  }
}

// Heap in MB: under the warn level pass, from the fail level on fail (500,
// 1,000; the live cluster's node server: 0 to 7 MB; it holds no database).
void checkMemory(const RQLiteStatus& s, const inspector::Levels& levels, Emitter& emit) {
  if (s.HeapAlloc == 0) return;
  constexpr CheckName check = rqlite::kMemory;
  const std::uint64_t mb = s.HeapAlloc >> 20;
  if (mb < levels.warn && mb < levels.fail) {
    emit(inspector::Pass, check, fmt::format("heap={}MB", mb), Severity::Medium);
  } else if (mb >= levels.fail) {
    emit(inspector::Fail, check, fmt::format("heap={}MB (high)", mb), Severity::High);
  } else {
    emit(inspector::Warn, check, fmt::format("heap={}MB (elevated)", mb), Severity::Medium);
  }
}

void checkVersion(const RQLiteStatus& s, Emitter& emit) {
  if (s.Version.empty()) return;
  emit(inspector::Pass, rqlite::kVersion, fmt::format("version={}", s.Version), Severity::Low);
}

void checkStatus(const RQLiteStatus& s, const std::optional<inspector::RQLiteNodes>& members,
                 std::size_t cluster_size, bool read_only, const inspector::Expectations& expect,
                 Emitter& emit) {
  const inspector::Thresholds& t = expect.Thresholds;
  checkRaftState(s, emit);
  checkLeaderKnown(s, emit);
  checkVoter(s, read_only, emit);
  checkNumPeers(s, members, cluster_size, read_only, expect.EnvironmentNonVoters, emit);
  checkCommitAppliedGap(s, t.commit_applied_gap, emit);
  checkFsmPending(s, t.fsm_pending, emit);
  checkLastContact(s, emit);
  checkLogTermMatch(s, emit);
  checkDBFsmSync(s, emit);
  checkSnapshotRecent(s, t.snapshot_gap_warn, emit);
  checkHasSnapshot(s, emit);
  checkDBSize(s, emit);
  checkGoroutines(s, t.goroutines, emit);
  checkMemory(s, t.heap_mb, emit);
  checkVersion(s, emit);
}

// The state machine's lag is commit_index − fsm_index: applied_index moves
// when the library hands entries to the state machine, fsm_index when it
// has applied them. No-op and configuration entries never reach the state
// machine, so a node that is caught up still shows one for each since the
// last command: 8 of them pass. Beyond that the figures are
// in the library's batches of up to 64 entries: two batches queued are
// ordinary under heavy writes (fsm_pending 1–2 at about 100 writes/s and
// more), sixteen mean the state machine falls behind for good.
// (inspector::Thresholds has these defaults: 8 + 2 × 64 and 8 + 16 × 64.)
// The live cluster: 0 to 3 under load and faults, 10,606 for a follower
// replaying (a warning within the replay grace).
void checkApplyLag(const RQLiteStatus& s, const inspector::Levels& levels, Emitter& emit) {
  if (s.CommitIndex == 0 || s.FsmIndex == 0) return;
  constexpr CheckName check = rqlite::kApplyLag;
  const std::uint64_t lag = s.CommitIndex > s.FsmIndex ? s.CommitIndex - s.FsmIndex : 0;
  const std::string msg = fmt::format("commit={} fsm={} lag={}", s.CommitIndex, s.FsmIndex, lag);
  if (lag <= levels.warn) {
    emit(inspector::Pass, check, msg, Severity::High);
  } else if (const std::optional<std::string> replay = replaying(s)) {
    emit(inspector::Warn, check, msg + *replay, Severity::High);
  } else if (lag <= levels.fail) {
    emit(inspector::Warn, check, msg + " (lagging)", Severity::High);
  } else {
    emit(inspector::Fail, check, msg + " (state machine behind)", Severity::Critical);
  }
}

// Unreachable peers are reported in key order so that output is stable, one
// result each up to kMaxResultsPerList, then one for all the rest. Only the
// keys reported are put in order, so a list of a million costs little more
// than one pass.
void checkReachability(const inspector::RQLiteNodes& peers, Emitter& emit) {
  constexpr CheckName check = rqlite::kNodeReachable;
  std::vector<const std::string*> unreachable;
  for (const auto& [key, peer] : peers) {
    if (!peer.Reachable) unreachable.push_back(&key);
  }
  const std::size_t listed = std::min(unreachable.size(), kMaxResultsPerList);
  const std::size_t named = std::min(unreachable.size(), kMaxResultsPerList + kNamedBeyondLimit);
  std::partial_sort(unreachable.begin(), unreachable.begin() + static_cast<std::ptrdiff_t>(named),
                    unreachable.end(),
                    [](const std::string* a, const std::string* b) { return *a < *b; });
  for (std::size_t i = 0; i < listed; ++i) {
    emit(inspector::Fail, check, fmt::format("{} is unreachable from this node", *unreachable[i]),
         Severity::Critical, *unreachable[i]);
  }
  if (unreachable.size() > listed) {
    const std::size_t rest = unreachable.size() - listed;
    std::vector<std::string_view> names;
    for (std::size_t i = listed; i < named; ++i) names.emplace_back(*unreachable[i]);
    emit(inspector::Fail, check,
         fmt::format("and {} more member{} unreachable from this node: {}{}", rest,
                     rest == 1 ? "" : "s", fmt::join(names, ", "),
                     rest > names.size() ? ", ..." : ""),
         Severity::Critical, std::string(kMoreElements));
  }
  if (unreachable.empty()) {
    emit(inspector::Pass, rqlite::kAllReachable,
         fmt::format("all {} nodes reachable", peers.size()), Severity::Critical);
  }
}

// ---- cross-node checks ----

// Appended to a cross-node verdict that the unselected nodes could change.
std::string outsideSelection(const std::optional<inspector::NodeSelection>& sel) {
  return fmt::format("{} of {} nodes not selected", sel->Environment - sel->Selected,
                     sel->Environment);
}

bool partial(const std::optional<inspector::NodeSelection>& sel) { return sel && sel->Partial(); }

struct nodeInfo {
  std::string host;
  std::string name;
  const RQLiteStatus* status;
};

struct sizeEntry {
  std::string name;
  std::int64_t size;
};

// Whether the node of `n` is declared read-only by its role.
bool readOnly(const nodeInfo& n, const ClusterData& data, const inspector::Expectations& expect) {
  const auto it = data.Nodes.find(n.host);
  return it != data.Nodes.end() && expect.DeclaredNonVoter(it->second.Node);
}

// The nodes with a parsed status, sorted by host so that every grouped
// message comes out the same way on every run.
std::vector<nodeInfo> comparableNodes(const ClusterData& data) {
  std::vector<nodeInfo> nodes;
  for (const auto& [host, node] : data.Nodes) {
    if (node.RQLite && node.RQLite->Status) {
      nodes.push_back(nodeInfo{host, node.Node.Name(), &*node.RQLite->Status});
    }
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const nodeInfo& a, const nodeInfo& b) { return a.host < b.host; });
  return nodes;
}

// Display names grouped by a key, groups in order of first appearance;
// `index` finds a key's group, so that grouping n nodes costs n look-ups
// however many groups there are.
template <typename Key>
struct Groups : std::vector<std::pair<Key, std::vector<std::string>>> {
  std::unordered_map<Key, std::size_t> index;
};

template <typename Key>
void addToGroup(Groups<Key>& groups, const Key& key, const std::string& name) {
  const auto [it, added] = groups.index.try_emplace(key, groups.size());
  if (added) {
    groups.push_back({key, {name}});
  } else {
    groups[it->second].second.push_back(name);
  }
}

// "<label>: n1,n2; <label>: n3" with `label` rendering each key.
template <typename Key, typename Label>
std::string describeGroups(const Groups<Key>& groups, Label label) {
  std::vector<std::string> parts;
  for (const auto& [key, names] : groups) {
    parts.push_back(fmt::format("{}: {}", label(key), fmt::join(names, ",")));
  }
  return fmt::to_string(fmt::join(parts, "; "));
}

// The member list a node with a parsed status reported, if any.
const std::optional<inspector::RQLiteNodes>& membersOf(const nodeInfo& n, const ClusterData& data) {
  return data.Nodes.at(n.host).RQLite->Nodes;
}

// Whether `members` holds `key` as a reachable leader.
bool showsLeader(const inspector::RQLiteNodes& members, const std::string& key) {
  const auto it = members.find(key);
  return it != members.end() && it->second.Reachable && it->second.Leader;
}

// The host part of "host:port".
std::string_view hostOf(std::string_view addr) { return addr.substr(0, addr.rfind(':')); }

// The leader the nodes name when it is none of them: every one names the
// same non-empty leader, none is that node by identifier or host, and the
// member list of every one shows it, by identifier or by the leader address
// the node reports, reachable and leading. Without a leader among them,
// that is the leader the run did not reach, not a cluster without one.
std::optional<std::string> leaderNotReached(const std::vector<nodeInfo>& nodes,
                                            const ClusterData& data) {
  std::unordered_set<std::string_view> hosts;
  for (const nodeInfo& n : nodes) hosts.insert(n.host);
  const auto reached = [&](std::string_view host) { return hosts.contains(host); };
  const std::string& leader = nodes.front().status->LeaderNodeID;
  if (leader.empty()) return std::nullopt;
  for (const nodeInfo& n : nodes) {
    const RQLiteStatus& s = *n.status;
    if (s.LeaderNodeID != leader || s.NodeID == leader) return std::nullopt;
    if (!s.LeaderAddr.empty() && reached(hostOf(s.LeaderAddr))) return std::nullopt;
    const std::optional<inspector::RQLiteNodes>& members = membersOf(n, data);
    if (!members) return std::nullopt;
    if (!showsLeader(*members, leader) &&
        (s.LeaderAddr.empty() || !showsLeader(*members, s.LeaderAddr))) {
      return std::nullopt;
    }
  }
  return leader;
}

void checkSingleLeader(const std::vector<nodeInfo>& nodes, const ClusterData& data, Emitter& emit) {
  const std::optional<inspector::NodeSelection>& sel = data.Selection;
  constexpr CheckName check = rqlite::kSingleLeader;
  int leaders = 0;
  std::string leader;
  for (const nodeInfo& n : nodes) {
    if (n.status->RaftState == "Leader") {
      ++leaders;
      leader = n.name;
    }
  }
  if (leaders == 1) {
    emit(inspector::Pass, check, fmt::format("leader={}", leader), Severity::Critical);
  } else if (leaders > 1) {
    emit(inspector::Fail, check, fmt::format("found {} leaders (split brain!)", leaders),
         Severity::Critical);
  } else if (partial(sel)) {
    // The leader may well be one of the nodes left out.
    emit(inspector::Skip, check,
         fmt::format("no leader among the selected nodes; {}", outsideSelection(sel)),
         Severity::Critical);
  } else if (const std::optional<std::string> unreached = leaderNotReached(nodes, data)) {
    emit(inspector::Skip, check,
         fmt::format("no leader among the reached nodes; leader {} not reached", *unreached),
         Severity::Critical);
  } else {
    emit(inspector::Fail, check, "no leader found", Severity::Critical);
  }
}

void checkTermConsistent(const std::vector<nodeInfo>& nodes, Emitter& emit) {
  constexpr CheckName check = rqlite::kTermConsistent;
  Groups<std::uint64_t> groups;
  for (const nodeInfo& n : nodes) addToGroup(groups, n.status->Term, n.name);
  if (groups.size() == 1) {
    emit(inspector::Pass, check,
         fmt::format("term={} across {} nodes", groups.front().first, nodes.size()),
         Severity::Critical);
    return;
  }
  const auto label = [](std::uint64_t term) { return fmt::format("term={}", term); };
  emit(inspector::Fail, check, "term divergence: " + describeGroups(groups, label),
       Severity::Critical);
}

void checkLeaderAgreement(const std::vector<nodeInfo>& nodes, Emitter& emit) {
  constexpr CheckName check = rqlite::kLeaderAgreement;
  Groups<std::string> groups;
  for (const nodeInfo& n : nodes) addToGroup(groups, n.status->LeaderNodeID, n.name);
  if (groups.size() == 1) {
    emit(inspector::Pass, check, fmt::format("leader_id={}", groups.front().first),
         Severity::Critical);
    return;
  }
  const auto label = [](const std::string& leader) {
    return leader.empty() ? std::string("(none)") : leader;
  };
  emit(inspector::Fail, check, "leader disagreement: " + describeGroups(groups, label),
       Severity::Critical);
}

// Spread of the applied indexes: under the warn level pass, under the fail
// level warn (100, 1,000). Nodes sampled a moment apart differ under load:
// on the live cluster 17 to 27 at 200 writes/s, 81 to 116 at 1,000 writes/s
// with one call per node and 155 to 205 with one call per probe (a warning
// under heavy writes, kept), 3,817 to 3,945 for a non-voter just added
// (catching up, below).
void checkIndexConvergence(const std::vector<nodeInfo>& nodes, const inspector::Levels& levels,
                           Emitter& emit) {
  bool any = false;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  for (const nodeInfo& n : nodes) {
    const std::uint64_t applied = n.status->AppliedIndex;
    if (applied == 0) continue;
    lo = any ? std::min(lo, applied) : applied;
    hi = any ? std::max(hi, applied) : applied;
    any = true;
  }
  if (!any) return;
  constexpr CheckName check = rqlite::kIndexConvergence;
  const std::uint64_t gap = hi - lo;
  const std::string msg = fmt::format("min={} max={} gap={}", lo, hi, gap);
  // The nodes a whole failing spread behind the furthest: when each of them
  // is within the replay grace, they are catching up since their start (a
  // member just added, a restart's replay), and the spread warns, naming them.
  constexpr std::size_t kCatchingUpNamed = 3;
  std::vector<std::string> catching_up;
  std::size_t behind = 0;
  bool all_replaying = true;
  for (const nodeInfo& n : nodes) {
    const std::uint64_t applied = n.status->AppliedIndex;
    if (applied == 0 || hi - applied < levels.fail) continue;
    if (!replaying(*n.status)) all_replaying = false;
    if (all_replaying && ++behind <= kCatchingUpNamed) {
      catching_up.push_back(
          fmt::format("{} (started {}s ago)", n.name, *n.status->SecondsSinceStart));
    }
  }
  if (behind > kCatchingUpNamed) {
    catching_up.push_back(fmt::format("and {} more", behind - kCatchingUpNamed));
  }
  if (gap < levels.warn && gap < levels.fail) {
    emit(inspector::Pass, check, msg, Severity::Critical);
  } else if (gap < levels.fail) {
    emit(inspector::Warn, check, msg + " (lagging)", Severity::Critical);
  } else if (all_replaying && !catching_up.empty()) {
    emit(inspector::Warn, check,
         fmt::format("{}; catching up since {} start: {}", msg, behind == 1 ? "its" : "their",
                     fmt::join(catching_up, ", ")),
         Severity::Critical);
  } else {
    emit(inspector::Fail, check, msg + " (severely behind)", Severity::Critical);
  }
}

void checkVersionConsistent(const std::vector<nodeInfo>& nodes, Emitter& emit) {
  Groups<std::string> groups;
  for (const nodeInfo& n : nodes) {
    if (!n.status->Version.empty()) addToGroup(groups, n.status->Version, n.name);
  }
  if (groups.empty()) return;
  constexpr CheckName check = rqlite::kVersionConsistent;
  if (groups.size() == 1) {
    emit(inspector::Pass, check, fmt::format("version={}", groups.front().first), Severity::Medium);
    return;
  }
  const auto label = [](const std::string& version) { return version; };
  emit(inspector::Warn, check, "version mismatch: " + describeGroups(groups, label),
       Severity::Medium);
}

void checkDBSizeConvergence(const std::vector<nodeInfo>& nodes, double ratio_warn, Emitter& emit) {
  std::vector<sizeEntry> sizes;
  for (const nodeInfo& n : nodes) {
    if (n.status->DBSize > 0) sizes.push_back(sizeEntry{n.name, n.status->DBSize});
  }
  if (sizes.size() < 2) return;
  const auto [lo, hi] =
      std::minmax_element(sizes.begin(), sizes.end(),
                          [](const sizeEntry& a, const sizeEntry& b) { return a.size < b.size; });
  const double ratio = static_cast<double>(hi->size) / static_cast<double>(lo->size);
  const std::string msg = fmt::format("min={}B max={}B ratio={:.2f}", lo->size, hi->size, ratio);
  constexpr CheckName check = rqlite::kDBSizeConvergence;
  if (ratio <= ratio_warn) {
    emit(inspector::Pass, check, msg, Severity::Medium);
  } else {
    emit(inspector::Warn, check, msg + " (diverged)", Severity::High);
  }
}

// ---- membership ----

// A member list longer than this many entries per node of the environment,
// and than kMinMemberListBound, is judged on its own node only: no
// environment of the inventory has that many members, and a list that long
// would let one node decide the quorum of all.
constexpr std::size_t kMembersPerNode = 10;
constexpr std::size_t kMinMemberListBound = 16;

// Whether two member lists name the same members with the same votes. How
// each node sees them (reachable, leader, the time it took) is its own view.
bool sameMembers(const inspector::RQLiteNodes& a, const inspector::RQLiteNodes& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, member] : a) {
    const auto it = b.find(key);
    if (it == b.end() || it->second.Voter != member.Voter) return false;
  }
  return true;
}

// Equal for lists with the same members and votes, in whatever order.
std::uint64_t membersFingerprint(const inspector::RQLiteNodes& list) {
  std::uint64_t sum = list.size();
  for (const auto& [key, member] : list) {
    std::uint64_t h = std::hash<std::string>{}(key) ^ (member.Voter ? 0x9e3779b97f4a7c15u : 0u);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;  // mixed, so that the sum of different lists rarely meets
    h ^= h >> 33;
    sum += h;
  }
  return sum;
}

// The membership the cluster-wide checks count: the member list of the one
// leader among the nodes; without one (or when its list is missing or too
// long), the list most of the nodes report, of those equally many the one
// of the node first by host. Lists past the bound count nowhere.
struct Membership {
  const inspector::RQLiteNodes* members = nullptr;  // none: no node gave a list to count
  bool leaders = false;                             // members are the leader's list
  std::vector<std::string> differing;               // nodes whose list is another, by host
  std::vector<std::string> too_long;                // nodes whose list is past the bound
  std::size_t bound = 0;
};

const inspector::RQLiteNodes* mostReported(
    const std::vector<const inspector::RQLiteNodes*>& lists) {
  struct Group {
    const inspector::RQLiteNodes* members;
    std::size_t count;
  };
  std::vector<Group> groups;
  std::unordered_multimap<std::uint64_t, std::size_t> by_fingerprint;
  for (const inspector::RQLiteNodes* list : lists) {
    const std::uint64_t fingerprint = membersFingerprint(*list);
    bool found = false;
    for (auto [it, last] = by_fingerprint.equal_range(fingerprint); it != last && !found; ++it) {
      Group& group = groups[it->second];
      if (sameMembers(*group.members, *list)) {
        ++group.count;
        found = true;
      }
    }
    if (!found) {
      by_fingerprint.emplace(fingerprint, groups.size());
      groups.push_back({list, 1});
    }
  }
  const Group* most = nullptr;
  for (const Group& group : groups) {
    if (most == nullptr || group.count > most->count) most = &group;
  }
  return most == nullptr ? nullptr : most->members;
}

Membership membership(const std::vector<nodeInfo>& nodes, const ClusterData& data) {
  Membership m;
  m.bound = std::max(kMinMemberListBound, kMembersPerNode * clusterSize(data));
  std::vector<const inspector::RQLiteNodes*> lists;
  std::size_t leaders = 0;
  const inspector::RQLiteNodes* leader_list = nullptr;
  for (const nodeInfo& n : nodes) {
    const bool leader = n.status->RaftState == "Leader";
    if (leader) ++leaders;
    const std::optional<inspector::RQLiteNodes>& members = membersOf(n, data);
    if (!members) continue;
    if (members->size() > m.bound) {
      m.too_long.push_back(n.name);
      continue;
    }
    lists.push_back(&*members);
    if (leader) leader_list = &*members;
  }
  m.leaders = leaders == 1 && leader_list != nullptr;
  m.members = m.leaders ? leader_list : mostReported(lists);
  for (const nodeInfo& n : nodes) {
    const std::optional<inspector::RQLiteNodes>& members = membersOf(n, data);
    if (members && m.members != nullptr && members->size() <= m.bound &&
        !sameMembers(*members, *m.members)) {
      m.differing.push_back(n.name);
    }
  }
  return m;
}

// "a", "a, b", "a, b, c and 4 more": the first kNamedBeyondLimit of `names`.
std::string someOf(const std::vector<std::string>& names) {
  const std::size_t shown = std::min(names.size(), kNamedBeyondLimit);
  std::string text = fmt::format(
      "{}", fmt::join(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown), ", "));
  if (names.size() > shown) text += fmt::format(" and {} more", names.size() - shown);
  return text;
}

// What a quorum message adds about the lists that were not counted as the
// membership: nothing when every node reported the same one.
std::string membershipNote(const Membership& m) {
  std::string note;
  if (!m.differing.empty()) {
    const bool one = m.differing.size() == 1;
    note +=
        fmt::format("; member list{} of {} differ{} from {}", one ? "" : "s", someOf(m.differing),
                    one ? "s" : "", m.leaders ? "the leader's" : "most nodes'");
  }
  if (!m.too_long.empty()) {
    const bool one = m.too_long.size() == 1;
    note += fmt::format("; member list{} of {} not counted (more than {} members)", one ? "" : "s",
                        someOf(m.too_long), m.bound);
  }
  return note;
}

// How `list` differs from `members`: the keys it lacks, the ones it adds
// and those whose vote differs, each named up to kNamedBeyondLimit and in
// name order, so that a list of any length gives a short message.
std::string membersDiff(const inspector::RQLiteNodes& list, const inspector::RQLiteNodes& members) {
  std::vector<std::string> lacks, adds, votes;
  for (const auto& [key, member] : members) {
    const auto it = list.find(key);
    if (it == list.end()) {
      lacks.push_back(key);
    } else if (it->second.Voter != member.Voter) {
      votes.push_back(fmt::format("{} ({} here)", key, it->second.Voter ? "voter" : "non-voter"));
    }
  }
  for (const auto& [key, member] : list) {
    if (!members.contains(key)) adds.push_back(key);
  }
  std::vector<std::string> parts;
  const auto add = [&parts](std::vector<std::string>& names, std::string_view what) {
    if (names.empty()) return;
    std::sort(names.begin(), names.end());
    parts.push_back(fmt::format("{} {}", what, someOf(names)));
  };
  add(lacks, "lacks");
  add(adds, "adds");
  add(votes, "votes differ for");
  return fmt::to_string(fmt::join(parts, "; "));
}

// Up to this many voters with a cut between them, the largest group whose
// lists show each other reachable is found among all their subsets; past it
// (no real cluster has that many) the voter with the most cuts is dropped
// until the rest see each other.
constexpr std::size_t kExactGroupLimit = 16;
// Past this many voters with a cut, none of them is counted.
constexpr std::size_t kMaxCutVoters = 1024;

// The voters Raft reaches and the ones it does not, named by member key.
struct RaftReach {
  std::int64_t reached = 0;
  std::vector<std::string> cut_off;  // sorted
  std::string from;                  // whom they are cut off from
};

// The largest group among `n` voters in which every two are linked by
// `linked`, as indexes in ascending order.
std::vector<std::size_t> largestGroup(std::size_t n, const std::vector<std::vector<bool>>& linked) {
  std::vector<std::size_t> best;
  if (n <= kExactGroupLimit) {
    std::uint32_t best_mask = 0;
    int best_size = -1;
    for (std::uint32_t mask = 0; mask < (std::uint32_t{1} << n); ++mask) {
      const int size = std::popcount(mask);
      if (size <= best_size) continue;
      bool group = true;
      for (std::size_t a = 0; a < n && group; ++a) {
        if ((mask >> a & 1U) == 0) continue;
        for (std::size_t b = a + 1; b < n && group; ++b) {
          if ((mask >> b & 1U) != 0 && !linked[a][b]) group = false;
        }
      }
      if (group) {
        best_mask = mask;
        best_size = size;
      }
    }
    for (std::size_t a = 0; a < n; ++a) {
      if ((best_mask >> a & 1U) != 0) best.push_back(a);
    }
    return best;
  }
  std::vector<bool> in(n, true);
  std::vector<std::size_t> cuts(n, 0);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      if (a != b && !linked[a][b]) ++cuts[a];
    }
  }
  for (;;) {
    std::size_t worst = n;
    for (std::size_t a = 0; a < n; ++a) {
      if (in[a] && cuts[a] > 0 && (worst == n || cuts[a] > cuts[worst])) worst = a;
    }
    if (worst == n) break;
    in[worst] = false;
    for (std::size_t b = 0; b < n; ++b) {
      if (in[b] && !linked[worst][b]) --cuts[b];
    }
  }
  for (std::size_t a = 0; a < n; ++a) {
    if (in[a]) best.push_back(a);
  }
  return best;
}

// Which of the voters that answered Raft reaches: with one leader among
// the nodes, those its list does not show unreachable; otherwise the
// largest group whose lists show none of the others unreachable. A list
// that is missing, past the bound, or without the other says nothing
// against it, so where the lists show every voter reachable this counts
// the voters that answered. A node declared read-only by its role is no
// voter here.
RaftReach raftReach(const std::vector<nodeInfo>& nodes, const ClusterData& data,
                    const Membership& m, const inspector::Expectations& expect) {
  RaftReach r;
  // The voters that answered, each with the key it stands under in the
  // membership (its node ID, else the one key with its host; outside it,
  // its node ID) and its list.
  struct Voter {
    std::string key;
    std::string name;
    const inspector::RQLiteNodes* list;
  };
  std::unordered_map<std::string_view, std::string_view> key_of_host;
  std::unordered_set<std::string_view> ambiguous;
  if (m.members != nullptr) {
    for (const auto& [key, entry] : *m.members) {
      const std::string_view host = hostOf(key);
      if (!key_of_host.emplace(host, key).second) ambiguous.insert(host);
    }
  }
  std::vector<Voter> voters;
  for (const nodeInfo& n : nodes) {
    if (!n.status->Voter || readOnly(n, data, expect)) continue;
    Voter v{{}, n.name, nullptr};
    if (m.members != nullptr && !n.status->NodeID.empty() &&
        m.members->contains(n.status->NodeID)) {
      v.key = n.status->NodeID;
    } else if (const auto it = key_of_host.find(n.host);
               it != key_of_host.end() && !ambiguous.contains(n.host)) {
      v.key = std::string(it->second);
    } else {
      v.key = n.status->NodeID;  // as the other lists may hold it
    }
    const std::optional<inspector::RQLiteNodes>& list = membersOf(n, data);
    if (list && list->size() <= m.bound) v.list = &*list;
    voters.push_back(std::move(v));
  }
  const auto nameOf = [](const Voter& v) { return v.key.empty() ? v.name : v.key; };
  if (m.leaders) {
    for (const Voter& v : voters) {
      const auto it = v.key.empty() ? m.members->end() : m.members->find(v.key);
      if (it != m.members->end() && !it->second.Reachable) {
        r.cut_off.push_back(nameOf(v));
      } else {
        ++r.reached;
      }
    }
    std::sort(r.cut_off.begin(), r.cut_off.end());
    r.from = "the leader";
    return r;
  }
  const auto shows_cut = [](const Voter& viewer, const Voter& viewed) {
    if (viewer.list == nullptr || viewed.key.empty()) return false;
    const auto it = viewer.list->find(viewed.key);
    return it != viewer.list->end() && !it->second.Reachable;
  };
  // Only the voters a list shows cut, and those whose list shows a cut, can
  // be left out of the group: every other one sees and is seen by all.
  std::unordered_map<std::string_view, std::size_t> voter_of_key;
  for (std::size_t i = 0; i < voters.size(); ++i) {
    if (!voters[i].key.empty()) voter_of_key.emplace(voters[i].key, i);
  }
  std::vector<bool> has_cut(voters.size(), false);
  for (std::size_t i = 0; i < voters.size(); ++i) {
    if (voters[i].list == nullptr) continue;
    for (const auto& [key, entry] : *voters[i].list) {
      if (entry.Reachable) continue;
      const auto it = voter_of_key.find(key);
      if (it != voter_of_key.end() && it->second != i) has_cut[i] = has_cut[it->second] = true;
    }
  }
  std::vector<std::size_t> involved;
  for (std::size_t i = 0; i < voters.size(); ++i) {
    if (has_cut[i]) involved.push_back(i);
  }
  // So many voters cut (no real cluster has them) are counted not at all
  // rather than searched: the quorum then errs on the side of lost.
  if (involved.size() > kMaxCutVoters) {
    r.reached = static_cast<std::int64_t>(voters.size() - involved.size());
    for (std::size_t i : involved) r.cut_off.push_back(nameOf(voters[i]));
    std::sort(r.cut_off.begin(), r.cut_off.end());
    r.from = "the others";
    return r;
  }
  std::vector<std::vector<bool>> linked(involved.size(), std::vector<bool>(involved.size(), true));
  for (std::size_t a = 0; a < involved.size(); ++a) {
    for (std::size_t b = 0; b < involved.size(); ++b) {
      if (a != b && (shows_cut(voters[involved[a]], voters[involved[b]]) ||
                     shows_cut(voters[involved[b]], voters[involved[a]]))) {
        linked[a][b] = false;
      }
    }
  }
  const std::vector<std::size_t> group = largestGroup(involved.size(), linked);
  r.reached = static_cast<std::int64_t>(voters.size() - involved.size() + group.size());
  std::vector<bool> kept(involved.size(), false);
  for (std::size_t g : group) kept[g] = true;
  for (std::size_t a = 0; a < involved.size(); ++a) {
    if (kept[a]) continue;
    r.cut_off.push_back(nameOf(voters[involved[a]]));
  }
  std::sort(r.cut_off.begin(), r.cut_off.end());
  r.from = "the others";
  return r;
}

// Quorum is judged against the voters of the membership, but never fewer
// than the voters that answered (a member list may be missing or stale);
// the voters counted are those Raft reaches (raftReach), not those that
// answered over SSH.
// A node declared read-only by its role is not counted as a voter that
// answered.
void checkQuorum(const std::vector<nodeInfo>& nodes, const ClusterData& data,
                 const inspector::Expectations& expect, Emitter& emit) {
  std::int64_t answered = 0;
  for (const nodeInfo& n : nodes) {
    if (n.status->Voter && !readOnly(n, data, expect)) ++answered;
  }
  const Membership m = membership(nodes, data);
  const auto voters = m.members == nullptr
                          ? std::int64_t{0}
                          : static_cast<std::int64_t>(std::count_if(
                                m.members->begin(), m.members->end(),
                                [](const auto& entry) { return entry.second.Voter; }));
  const RaftReach raft = raftReach(nodes, data, m, expect);
  const std::int64_t reachable = raft.reached;
  const std::int64_t total = std::max(answered, voters);
  const std::int64_t needed = total / 2 + 1;
  const std::string msg =
      fmt::format("reachable_voters={}/{} quorum_needed={}", reachable, total, needed);
  std::string note = membershipNote(m);
  if (!raft.cut_off.empty()) {
    note = fmt::format("; voter{} cut off from {}: {}{}", raft.cut_off.size() == 1 ? "" : "s",
                       raft.from, someOf(raft.cut_off), note);
  }
  constexpr CheckName check = rqlite::kQuorum;
  if (reachable < needed && partial(data.Selection)) {
    // The voters left out may be the ones that make up the quorum.
    emit(inspector::Skip, check,
         fmt::format("{} among the selected nodes; {}{}", msg, outsideSelection(data.Selection),
                     note),
         Severity::Critical);
  } else if (reachable < needed) {
    emit(inspector::Fail, check, msg + " (QUORUM LOST)" + note, Severity::Critical);
  } else {
    emit(inspector::Pass, check, msg + note, Severity::Critical);
  }
}

// The per-node checks of one node, given the cluster size its expected peer
// count derives from.
std::vector<CheckResult> perNode(const NodeData& node, std::size_t cluster_size,
                                 const inspector::Expectations& expect) {
  std::vector<CheckResult> results;
  Emitter emit(results, node.Node.Name());
  const inspector::RQLiteData& rq = *node.RQLite;

  if (std::optional<CheckResult> cut = inspector::IncompleteResult(
          node, kSubsystem, std::string(rqlite::kResponsive.id),
          std::string(rqlite::kResponsive.name), std::string(kSubsystem), Severity::Critical)) {
    results.push_back(std::move(*cut));
    return results;
  }
  if (!rq.Responsive) {
    // curl's own reason where the probe kept it (a node's one call).
    emit(inspector::Fail, rqlite::kResponsive,
         rq.StatusError.empty() ? std::string("curl localhost:5001/status failed or returned error")
                                : "curl localhost:5001/status failed: " + rq.StatusError,
         Severity::Critical);
    return results;
  }
  emit(inspector::Pass, rqlite::kResponsive, "responding on port 5001", Severity::Critical);

  if (rq.Readyz) checkReadiness(*rq.Readyz, emit);

  if (!rq.Status) {
    emit(inspector::Skip, rqlite::kStatusParsed, "could not parse /status response",
         Severity::Critical);
    return results;
  }
  checkStatus(*rq.Status, rq.Nodes, cluster_size, expect.DeclaredNonVoter(node.Node), expect, emit);

  if (rq.Nodes) checkReachability(*rq.Nodes, emit);
  return results;
}

}  // namespace

void RegisterRQLite() {
  // The per-node checks of each of the two: CheckRQLiteAllChecks gives
  // apply lag and membership agreement, CheckRQLite the others.
  std::vector<std::string_view> every_run, all_checks;
  for (const CheckInfo& info : RQLiteCatalogue()) {
    if (!info.per_node) continue;
    const bool extra =
        info.id == rqlite::kApplyLag.id || info.id == rqlite::kMembershipAgreement.id;
    (extra ? all_checks : every_run).push_back(info.id);
  }
  inspector::RegisterChecker({{std::string(kSubsystem)},
                              [](const ClusterData& data, const inspector::Expectations& expect) {
                                return CheckRQLite(data, expect);
                              },
                              false,
                              false,
                              std::move(every_run)});
  inspector::RegisterChecker({{std::string(kSubsystem)},
                              [](const ClusterData& data, const inspector::Expectations& expect) {
                                return CheckRQLiteAllChecks(data, expect);
                              },
                              true,
                              false,
                              std::move(all_checks)});
}

std::vector<CheckResult> CheckRQLiteApplyLag(const ClusterData& data,
                                             const inspector::Expectations& expect) {
  std::vector<CheckResult> results;
  for (const NodeData* node : inspector::InventoryOrder(data)) {
    if (!node->RQLite || !node->RQLite->Status) continue;
    // A probe that did not complete is reported by rqlite.responsive.
    if (node->IncompleteSection(kSubsystem) != nullptr) continue;
    Emitter emit(results, node->Node.Name());
    checkApplyLag(*node->RQLite->Status, expect.Thresholds.apply_lag, emit);
  }
  return results;
}

std::vector<CheckResult> CheckRQLiteMembership(const ClusterData& data,
                                               const inspector::Expectations&) {
  std::vector<CheckResult> results;
  const Membership m = membership(comparableNodes(data), data);
  if (m.members == nullptr) return results;
  const std::string whose = m.leaders ? "the leader's" : "most nodes'";
  for (const NodeData* node : inspector::InventoryOrder(data)) {
    if (!node->RQLite || !node->RQLite->Status || !node->RQLite->Nodes) continue;
    if (node->IncompleteSection(kSubsystem) != nullptr) continue;
    Emitter emit(results, node->Node.Name());
    const inspector::RQLiteNodes& list = *node->RQLite->Nodes;
    constexpr CheckName check = rqlite::kMembershipAgreement;
    if (sameMembers(list, *m.members)) {
      emit(inspector::Pass, check,
           fmt::format("same {} members and votes as {} list", list.size(), whose), Severity::High);
    } else {
      emit(inspector::Fail, check,
           fmt::format("{}; {} list has {} members", membersDiff(list, *m.members), whose,
                       m.members->size()),
           Severity::High);
    }
  }
  return results;
}

std::vector<CheckResult> CheckRQLiteAllChecks(const ClusterData& data,
                                              const inspector::Expectations& expect) {
  std::vector<CheckResult> results = CheckRQLiteApplyLag(data, expect);
  std::vector<CheckResult> members = CheckRQLiteMembership(data, expect);
  results.insert(results.end(), std::make_move_iterator(members.begin()),
                 std::make_move_iterator(members.end()));
  return results;
}

std::vector<CheckResult> CheckRQLite(const ClusterData& data,
                                     const inspector::Expectations& expect) {
  // Inventory order, so that the per-node groups come out the same every run.
  std::vector<const NodeData*> nodes;
  for (const NodeData* node : inspector::InventoryOrder(data)) {
    if (node->RQLite) nodes.push_back(node);
  }

  // Counted once: every node's expected peer count derives from it.
  const std::size_t cluster_size = clusterSize(data);
  std::vector<CheckResult> results;
  for (const NodeData* node : nodes) {
    std::vector<CheckResult> found = perNode(*node, cluster_size, expect);
    results.insert(results.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
  }
  std::vector<CheckResult> cross = checkRQLiteCrossNode(data, expect);
  results.insert(results.end(), std::make_move_iterator(cross.begin()),
                 std::make_move_iterator(cross.end()));
  return results;
}

std::vector<CheckResult> checkRQLitePerNode(const NodeData& node, const ClusterData& data,
                                            const inspector::Expectations& expect) {
  return perNode(node, clusterSize(data), expect);
}

std::size_t countRQLiteNodes(const ClusterData& data) {
  return static_cast<std::size_t>(
      std::count_if(data.Nodes.begin(), data.Nodes.end(),
                    [](const auto& entry) { return entry.second.RQLite.has_value(); }));
}

std::vector<CheckResult> checkRQLiteCrossNode(const ClusterData& data,
                                              const inspector::Expectations& expect) {
  std::vector<CheckResult> results;
  Emitter emit(results, "");
  const std::vector<nodeInfo> nodes = comparableNodes(data);
  if (nodes.size() < 2) {
    std::string msg = fmt::format("only {} node(s) with RQLite data, need >=2", nodes.size());
    if (partial(data.Selection)) msg += fmt::format("; {}", outsideSelection(data.Selection));
    emit(inspector::Skip, rqlite::kCrossNode, msg, Severity::Critical);
    return results;
  }
  checkSingleLeader(nodes, data, emit);
  checkTermConsistent(nodes, emit);
  checkLeaderAgreement(nodes, emit);
  checkIndexConvergence(nodes, expect.Thresholds.index_gap, emit);
  checkVersionConsistent(nodes, emit);
  checkDBSizeConvergence(nodes, expect.Thresholds.db_size_ratio_warn, emit);
  checkQuorum(nodes, data, expect, emit);
  return results;
}

}  // namespace checks
