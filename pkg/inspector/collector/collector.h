#pragma once
// The collection driver: Collect runs one loop, in the calling thread, over
// every node's calls: it holds each node's state (which probe next, what
// its calls answered), begins each call in the process set and, as each
// ends, reads it and begins the node's next call (one call per probe) or
// ends the node; at most `fanout` nodes call at once. A round of many
// answers that came at once is read (split and parsed) on up to 8 threads
// that end with the round; everything else, every callback included, runs
// on the loop's thread. It returns one ClusterData that the caller owns and
// that is read-only from then on; on
// request it hands over what each node's calls answered (NodeAnswers), from
// which ReplayNode rebuilds the node's record without a call. The records
// it fills are in records.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/collector/records.h"
#include "pkg/inspector/config/config.h"
#include "pkg/inspector/ssh/ssh.h"
#include "pkg/platform/deadline.h"

namespace inspector {

// How a probe runs its one remote command; RunSSH unless a caller (a test)
// supplies another, which the loop then calls in place of beginning the
// call, on its own thread.
using SSHCall =
    std::function<SSHResult(const platform::Deadline&, const Node&, const std::string&)>;
// How one node's probes run in one call: their commands in order, one
// result each; RunSSHBatch unless a caller (a test) supplies another.
using SSHBatchCall = std::function<std::vector<SSHResult>(const platform::Deadline&, const Node&,
                                                          const std::vector<std::string>&)>;

// Each probe's own time limit in a node's one call: a third of the run's
// `--timeout` in whole seconds, at least kMinProbeLimit (10 s for the
// default 30 s), so that a probe hung on the node ends with its limit and
// the node's later probes still answer within the deadline (`--timeout`
// plus 10 s). The nodes enforce it: curl's -m for each RQLite request
// (whose member timeout is half of it), coreutils' `timeout` for the other
// probes. The floor keeps a busy node's host probe, a dozen commands, well
// inside it; a deadline shorter than the limit still ends the call first.
inline constexpr std::chrono::seconds kMinProbeLimit{5};
std::chrono::seconds ProbeLimitFor(std::chrono::nanoseconds timeout);

// The status a probe of a node's one call ends with when its own limit cut
// it: `timeout`'s 124, which the RQLite probe gives after curl's 28 too.
inline constexpr std::int64_t kProbeLimitStatus = 124;
// `timeout -k`'s status when the command outlived the TERM and the KILL
// ended it (128 + 9): the limit too.
inline constexpr std::int64_t kProbeLimitKilledStatus = 137;

// Shown each probe's answer as the probe reads it (in a node's one call,
// its own part): the probe's subsystem name, the call's token ("" for a call
// of its own; it appears in the RQLite probe's separators) and the result.
// Not called for a probe not run. Called on the collecting thread.
using AnswerHook = std::function<void(const Node&, std::string_view probe, std::string_view token,
                                      const SSHResult&)>;

// What one node's calls answered, in order: kept by a record (--save) so
// that the node can be judged again without calling it (ReplayNode). A
// node's one call (OneCall) gives one result per probe, its sections split
// at the markers of Token and each probe bounded by ProbeLimit; calls per
// probe give one result per call made, in probe order (none for the probes
// not run after a cut).
struct NodeAnswers {
  bool OneCall = false;
  std::string Token;
  std::chrono::seconds ProbeLimit{0};
  std::vector<SSHResult> Results;
};

struct CollectOptions {
  // Where the calls run: RunSSH and RunSSHBatch with `connect_timeout_seconds`
  // in `processes`, unless a caller (a test) supplies `run` and `run_batch`.
  const platform::ProcessSet* processes = nullptr;
  SSHCall run;
  SSHBatchCall run_batch;
  int connect_timeout_seconds = kDefaultConnectTimeoutSeconds;
  // Each probe's own limit in a node's one call (ProbeLimitFor the run's
  // --timeout); a call per probe has none but the deadline.
  std::chrono::seconds probe_limit = ProbeLimitFor(std::chrono::seconds(30));
  bool verbose = false;
  // One call per node carries all of its probes (`run_batch`); otherwise
  // each probe is a call of its own (`run`). The records are the same.
  bool multiplex = false;
  // Called once per node when its probes have been read, with the finished
  // record, on the collecting thread. It runs before the record joins the
  // ClusterData; what it throws is ignored.
  std::function<void(const NodeData&)> on_node_done;
  // When set, called on the collecting thread after each round of calls
  // that ended, and at least every `tick_every` while calls are in
  // flight: a progress line's clock.
  std::function<void()> on_tick;
  std::chrono::milliseconds tick_every{250};
  // When set, every probe's answer (--raw).
  AnswerHook on_answer;
  // When set, called once per node with what its calls answered, just
  // before on_node_done.
  std::function<void(const Node&, NodeAnswers&&)> on_answers;
  // At most this many nodes are called at once (0: every node at once): a
  // node takes a slot before its first call and keeps it until its last
  // has ended, so that one call per probe holds one ssh at a time per node
  // too; the next node waiting takes the slot it frees. A node whose slot
  // did not come by the deadline is not called: each of its calls ends
  // "deadline exceeded" noting the wait (FanoutWaitMessage), not reached.
  std::size_t fanout = 0;
};

// The error of a call not made because its node waited for one of
// `fanout` slots until the deadline: "deadline exceeded while waiting for
// a free slot (--fanout N); not called".
std::string FanoutWaitMessage(std::size_t fanout);

// The default of --fanout: how many nodes can be called at once without
// running short, the least of
// - the descriptor budget: the soft RLIMIT_NOFILE, less a reserve, over
//   the descriptors one call's start holds (two pipes and a pidfd: 5);
// - memory: half of MemAvailable (/proc/meminfo) over the ~1.4 MiB a
//   connected ssh client holds privately;
// - CPU: 16 per online CPU, so that the key exchanges running at once
//   finish well inside ssh's connect timeout, which also bounds them;
// and at least kMinFanout. docs/performance.md gives the reasoning.
inline constexpr std::size_t kMinFanout = 16;
std::size_t DefaultFanout();
// The same from the soft descriptor limit (0: none), the bytes of
// MemAvailable (0: unknown) and the online CPUs (0: unknown, taken as 1).
std::size_t fanoutFor(std::uint64_t descriptor_limit, std::uint64_t available_bytes, unsigned cpus);

// Probes every node at once (up to `fanout`) and returns what was found.
// Never fails: trouble on a node shows in that node's sections. Two nodes
// with the same Host leave one entry, of the node that finished last.
ClusterData Collect(const platform::Deadline& deadline, const std::vector<Node>& nodes,
                    const std::vector<std::string>& subsystems, const CollectOptions& options = {});

// The work of one task: the selected probes of `node`, one after another in
// the order RQLite, Olric, IPFS, DNS (nameservers only), WireGuard, System,
// each with a call of its own. A probe that throws leaves its section in
// the zero state. Once the node was reached, a probe whose answer was cut
// is noted in NodeData::Incomplete with its section the zero record; after
// a cut by the deadline or a stop the later probes are not called and are
// noted as not run (after an output bound they still run).
NodeData collectNode(const platform::Deadline& deadline, const Node& node,
                     const std::vector<std::string>& subsystems, const SSHCall& run,
                     const AnswerHook& on_answer = {});
// The same probes in the same order, their commands sent in one call, each
// bounded on the node by `probe_limit`; each probe reads its own result of
// it. A probe its limit ended (status kProbeLimitStatus) is noted as cut
// by it, and the later ones are read as usual; every probe after one whose
// answer was cut otherwise is noted as not run. Nothing selected: no call.
// The call's markers use `token`, a fresh NewBatchToken() when empty.
NodeData collectNodeBatched(
    const platform::Deadline& deadline, const Node& node,
    const std::vector<std::string>& subsystems, const SSHBatchCall& run,
    std::chrono::seconds probe_limit = ProbeLimitFor(std::chrono::seconds(30)),
    const AnswerHook& on_answer = {}, std::string_view token = {});

// The subsystem names of the probes that run on `node` under `subsystems`,
// in the order they run ("rqlite", "olric", ..., "system").
std::vector<std::string_view> ProbeNames(const Node& node,
                                         const std::vector<std::string>& subsystems);

// The record collection would have made of `node` had its calls given
// `answers` (as Collect's on_answers got them under the same
// `subsystems`): the same probes read them in the same order, and no call
// is made. Errors: "N answers for M probes" when a node's one call did not
// give one per probe, "answers past the N its calls asked for" or "only N
// answers for the calls its probes make" when calls per probe would have
// made another number of calls.
platform::Result<NodeData> ReplayNode(const Node& node, const std::vector<std::string>& subsystems,
                                      const NodeAnswers& answers);

}  // namespace inspector
