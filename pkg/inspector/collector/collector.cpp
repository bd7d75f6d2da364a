#include "pkg/inspector/collector/collector.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/threads.h"

namespace inspector {

namespace {

using ProbeFill = void (*)(const SSHCall&, const platform::Deadline&, const Node&,
                           std::string_view token, NodeData&);

// One probe of the table: the subsystem names that select it, whether only
// nameservers get it, its remote command, and how it fills its section of
// the node's record. Both get the call's token: "" when the probe is a call
// of its own, random (NewBatchToken) in a node's one call, where a probe
// whose answer has parts marks them with it (RQLite's separator) so that
// no node's data can forge them.
struct ProbeRow {
  std::array<std::string_view, 2> names;  // selected by either; "" is no name
  bool nameserver_only;
  // The command with the call's token; in a node's one call (a token) also
  // bounded on the node by the probe's own limit.
  std::string (*command)(std::string_view token, std::chrono::seconds limit);
  ProbeFill fill;
};

// Runs `probe` into `Section`; should it throw after all, the section gets
// the probe's zero record instead of the whole run ending. Running out of
// memory is the exception: the task notes it for the whole run.
template <auto Section, auto Probe>
void fill(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node,
          std::string_view token, NodeData& data) {
  try {
    if constexpr (std::is_invocable_v<decltype(Probe), const SSHCall&, const platform::Deadline&,
                                      const Node&, std::string_view>) {
      data.*Section = Probe(ssh, deadline, node, token);
    } else {
      data.*Section = Probe(ssh, deadline, node);
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    (data.*Section).emplace();
  }
}

template <const std::string* Command>
std::string fixed(std::string_view token, std::chrono::seconds limit) {
  return token.empty() ? *Command : limitedCommand(*Command, limit);
}

template <std::string (*Command)()>
std::string made(std::string_view token, std::chrono::seconds limit) {
  return token.empty() ? Command() : limitedCommand(Command(), limit);
}

// The probes in the order they run on a node. A new probe is one row here
// plus its collect function and parser.
constexpr ProbeRow kProbes[] = {
    {{kSubsystemRQLite, ""}, false, rqliteCommand, fill<&NodeData::RQLite, collectRQLite>},
    {{kSubsystemOlric, ""}, false, fixed<&kOlricCommand>, fill<&NodeData::Olric, collectOlric>},
    {{kSubsystemIPFS, ""}, false, fixed<&kIPFSCommand>, fill<&NodeData::IPFS, collectIPFS>},
    {{kSubsystemDNS, ""}, true, fixed<&kDNSCommand>, fill<&NodeData::DNS, collectDNS>},
    {{kSubsystemWireGuard, kSubsystemWG},
     false,
     fixed<&kWireGuardCommand>,
     fill<&NodeData::WireGuard, collectWireGuard>},
    {{kSubsystemSystem, ""}, false, made<systemCommand>, fill<&NodeData::System, collectSystem>},
};

bool selected(const ProbeRow& row, const std::vector<std::string>& subsystems) {
  for (std::string_view name : row.names) {
    if (!name.empty() && SubsystemSelected(subsystems, name)) return true;
  }
  return false;
}

// The probes that run on `node`, in order.
std::vector<const ProbeRow*> probesFor(const Node& node,
                                       const std::vector<std::string>& subsystems) {
  std::vector<const ProbeRow*> rows;
  for (const ProbeRow& row : kProbes) {
    if (!selected(row, subsystems)) continue;
    if (row.nameserver_only && !node.IsNameserver()) continue;
    rows.push_back(&row);
  }
  return rows;
}

// sshpass's status for a password the server refused.
constexpr std::int64_t kSSHPassWrongPassword = 5;

// Why `result` shows the node was not reached, or nullopt when its call got
// past ssh's connection.
constexpr std::string_view kWrongPassword = "wrong password (sshpass exit status 5)";

// A password login that ended with sshpass's wrong-password status and no
// output.
bool wrongPassword(const SSHResult& result, const Node& node) {
  return node.SSHKey.empty() && result.ExitCode == kSSHPassWrongPassword && result.Stdout.empty();
}

std::optional<std::string> notReached(const SSHResult& result, const Node& node) {
  if (std::optional<std::string> reason = ConnectionFailureReason(result)) {
    // Stopped by the deadline after the node had begun to answer: reached.
    if (result.ExitCode == -1 && !result.Stdout.empty()) return std::nullopt;
    return reason;
  }
  if (wrongPassword(result, node)) return std::string(kWrongPassword);
  return std::nullopt;
}

// Notes on the node whether `result`'s call reached it: once one call did,
// the node counts as reached; until then the first reason is kept.
void noteReach(const SSHResult& result, const Node& node, NodeData& data) {
  if (data.Reached == true) return;
  std::optional<std::string> reason = notReached(result, node);
  if (!reason) {
    data.Reached = true;
    data.UnreachedReason.clear();
  } else if (!data.Reached) {
    data.Reached = false;
    data.UnreachedReason = std::move(*reason);
  }
}

// Why `result`'s answer is not whole although the node was reached
// (`reached`: by an earlier call; or by this one), or nullopt: the
// transport's own word (SSHResult::Cut) first, else how the call ended. A
// call that never reached the node is ssh's failure, whatever ended it.
std::optional<ProbeCut> cutOf(const SSHResult& result, const Node& node, bool reached,
                              bool limited) {
  if (limited && result.Cut == AnswerCut::kNone && !result.NotRun &&
      result.End == platform::ProcessEnd::kExited &&
      (result.ExitCode == kProbeLimitStatus || result.ExitCode == kProbeLimitKilledStatus)) {
    return ProbeCut::kProbeLimit;
  }
  switch (result.Cut) {
    case AnswerCut::kDeadline:
      return ProbeCut::kDeadline;
    case AnswerCut::kOutputBound:
      return ProbeCut::kOutputBound;
    case AnswerCut::kInterrupted:
      return ProbeCut::kInterrupted;
    case AnswerCut::kNoCommand:
      return ProbeCut::kNoCommand;
    case AnswerCut::kNone:
      break;
  }
  if (result.OutputExceeded) return ProbeCut::kOutputBound;
  if (!result.DeadlineExceeded && !result.Interrupted) return std::nullopt;
  if (!reached && notReached(result, node)) return std::nullopt;
  return result.Interrupted ? ProbeCut::kInterrupted : ProbeCut::kDeadline;
}

// What a probe whose answer was cut, or that did not run, is given to
// read: nothing, so that its section is the zero record.
SSHResult unread(const IncompleteProbe& probe) {
  SSHResult blank;
  blank.ExitCode = -1;
  blank.End = platform::ProcessEnd::kNotStarted;
  blank.Err = platform::Error{probe.Message()};
  return blank;
}

// Whether the probes after `cut` on the same node still run: in a call of
// their own, past an output bound; never after the deadline or a stop, nor
// in the call that was cut.
bool laterProbesRun(const IncompleteProbe& cut, bool one_call) {
  return cut.Cut == ProbeCut::kProbeLimit || (!one_call && cut.Cut == ProbeCut::kOutputBound);
}

// Whether `row`'s command in a call of its own always ends with status 0:
// the RQLite command's last line is `curl ... || echo ...`.
bool endsWithStatusZero(const ProbeRow& row) { return row.names[0] == kSubsystemRQLite; }

// Fills `row`'s section with the result its call gives, noting on the node
// why the connection failed, if it did. A node's one call (`one_call`) ends
// with the status of its last command, a printf, and so does the RQLite
// probe's own call (endsWithStatusZero), so a 5 without any answer is
// sshpass's own: a wrong password, told as such; another probe's own call
// cannot tell it from the probe's status. An answer cut short once the
// node was reached (cutOf) is noted in the node's Incomplete and not read;
// after it, `stopped_by` names the cut probe, and the later ones are not run,
// unless the probe's own limit (`limit`, a node's one call only) cut it.
void runProbe(const ProbeRow& row, const SSHCall& run, const platform::Deadline& deadline,
              const Node& node, NodeData& data, bool one_call, std::string_view token,
              std::optional<IncompleteProbe>& stopped_by, std::chrono::seconds limit = {},
              const AnswerHook& on_answer = {}) {
  const std::string probe(row.names[0]);
  const SSHCall noted = [&](const platform::Deadline& d, const Node& n,
                            const std::string& command) {
    if (stopped_by) {
      IncompleteProbe skipped = *stopped_by;
      skipped.Probe = probe;
      skipped.NotRun = true;
      data.Incomplete.push_back(skipped);
      return unread(skipped);
    }
    SSHResult result = run(d, n, command);
    if (on_answer) on_answer(n, probe, token, result);
    if (result.Interrupted) data.Interrupted = true;
    if (const std::optional<ProbeCut> cut =
            cutOf(result, n, data.Reached == true, limit.count() > 0)) {
      data.Reached = true;
      data.UnreachedReason.clear();
      const IncompleteProbe cut_probe{
          probe, probe, *cut, false,
          *cut == ProbeCut::kProbeLimit ? limit : std::chrono::seconds{}};
      data.Incomplete.push_back(cut_probe);
      if (!laterProbesRun(cut_probe, one_call)) stopped_by = cut_probe;
      return unread(cut_probe);
    }
    std::optional<std::string> reason = ConnectionFailureReason(result);
    if (!reason && (one_call || endsWithStatusZero(row)) && wrongPassword(result, n)) {
      reason = std::string(kWrongPassword);
    }
    if (reason) data.ConnectionFailures.push_back({probe, std::move(*reason), result.Stderr});
    noteReach(result, n, data);
    return result;
  };
  row.fill(noted, deadline, node, token, data);
}

// At most `slots` holders at once (0: no limit); Take waits for a slot
// until the deadline, in the order of no queue in particular.
class FanoutGate {
 public:
  explicit FanoutGate(std::size_t slots) : free_(slots), limited_(slots > 0) {}

  bool Take(const platform::Deadline& deadline) {
    if (!limited_) return true;
    std::unique_lock<std::mutex> lock(mu_);
    if (!freed_.wait_until(lock, deadline.At(), [this] { return free_ > 0; })) return false;
    // A slot freed at the deadline comes too late: its node is not called.
    if (deadline.Expired()) return false;
    --free_;
    return true;
  }

  void Give() {
    if (!limited_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t free_;
  const bool limited_;
};

// What a call of a node that got no slot by the deadline gives: not
// started, the deadline's, with the wait named.
SSHResult waitedForSlot(std::size_t fanout) {
  SSHResult result;
  result.End = platform::ProcessEnd::kNotStarted;
  result.DeadlineExceeded = true;
  result.Err = platform::Error{FanoutWaitMessage(fanout)};
  return result;
}

}  // namespace

NodeData collectNode(const platform::Deadline& deadline, const Node& node,
                     const std::vector<std::string>& subsystems, const SSHCall& run,
                     const AnswerHook& on_answer) {
  NodeData data;
  data.Node = node;
  std::optional<IncompleteProbe> stopped_by;
  for (const ProbeRow* row : probesFor(node, subsystems)) {
    runProbe(*row, run, deadline, node, data, false, {}, stopped_by, {}, on_answer);
  }
  return data;
}

std::chrono::seconds ProbeLimitFor(std::chrono::nanoseconds timeout) {
  return std::max(kMinProbeLimit, std::chrono::duration_cast<std::chrono::seconds>(timeout / 3));
}

NodeData collectNodeBatched(const platform::Deadline& deadline, const Node& node,
                            const std::vector<std::string>& subsystems, const SSHBatchCall& run,
                            std::chrono::seconds probe_limit, const AnswerHook& on_answer,
                            std::string_view given_token) {
  NodeData data;
  data.Node = node;
  const std::vector<const ProbeRow*> rows = probesFor(node, subsystems);
  if (rows.empty()) return data;
  const std::string token = given_token.empty() ? NewBatchToken() : std::string(given_token);
  std::vector<std::string> commands;
  commands.reserve(rows.size());
  for (const ProbeRow* row : rows) commands.push_back(row->command(token, probe_limit));
  std::vector<SSHResult> results = run(deadline, node, commands);
  if (results.size() != rows.size()) {
    SSHResult missing;
    missing.Err = platform::Error{"no result for the probe's command"};
    results.resize(rows.size(), missing);
  }
  std::optional<IncompleteProbe> stopped_by;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each probe reads its own part of the one call's answer.
    const SSHCall answer = [&results, i](const platform::Deadline&, const Node&,
                                         const std::string&) { return std::move(results[i]); };
    runProbe(*rows[i], answer, deadline, node, data, true, token, stopped_by, probe_limit,
             on_answer);
  }
  return data;
}

std::vector<std::string_view> ProbeNames(const Node& node,
                                         const std::vector<std::string>& subsystems) {
  std::vector<std::string_view> names;
  for (const ProbeRow* row : probesFor(node, subsystems)) names.push_back(row->names[0]);
  return names;
}

platform::Result<NodeData> ReplayNode(const Node& node, const std::vector<std::string>& subsystems,
                                      const NodeAnswers& answers) {
  // Nothing reads the time: the recorded results already say how each
  // call ended.
  const platform::Deadline deadline = platform::Deadline::After(std::chrono::hours(1));
  const std::size_t probes = probesFor(node, subsystems).size();
  if (answers.OneCall) {
    if (answers.Results.size() != probes) {
      return platform::Error{std::to_string(answers.Results.size()) + " answers for " +
                             std::to_string(probes) + " probes"};
    }
    const SSHBatchCall recorded = [&](const platform::Deadline&, const Node&,
                                      const std::vector<std::string>&) { return answers.Results; };
    return collectNodeBatched(deadline, node, subsystems, recorded, answers.ProbeLimit, {},
                              answers.Token);
  }
  std::size_t next = 0;
  bool past = false;
  const SSHCall recorded = [&](const platform::Deadline&, const Node&, const std::string&) {
    if (next < answers.Results.size()) return answers.Results[next++];
    past = true;
    SSHResult none;
    none.Err = platform::Error{"no recorded answer"};
    return none;
  };
  NodeData data = collectNode(deadline, node, subsystems, recorded);
  if (past) {
    return platform::Error{"only " + std::to_string(answers.Results.size()) +
                           " answers for the calls its probes make"};
  }
  if (next < answers.Results.size()) {
    return platform::Error{"answers past the " + std::to_string(next) + " its calls asked for"};
  }
  return data;
}

ClusterData Collect(const platform::Deadline& deadline, const std::vector<Node>& nodes,
                    const std::vector<std::string>& subsystems, const CollectOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  const int connect = options.connect_timeout_seconds;
  const platform::ProcessSet* processes = options.processes;
  const std::chrono::seconds probe_limit = options.probe_limit;
  // A call whose answer could not be held ends as out of memory: the run
  // learns of it, as of a task short of memory.
  std::atomic<bool> out_of_memory{false};
  const auto noted = [&out_of_memory](const SSHResult& r) {
    if (r.End == platform::ProcessEnd::kOutOfMemory) out_of_memory = true;
  };
  const SSHCall run_all =
      options.run ? options.run
                  : SSHCall([&, connect, processes](const platform::Deadline& d, const Node& n,
                                                    const std::string& command) {
                      SSHResult result = RunSSH(*processes, d, n, command, connect);
                      noted(result);
                      return result;
                    });
  const SSHBatchCall run_batch_all =
      options.run_batch
          ? options.run_batch
          : SSHBatchCall([&, connect, processes](const platform::Deadline& d, const Node& n,
                                                 const std::vector<std::string>& commands) {
              std::vector<SSHResult> results = RunSSHBatch(*processes, d, n, commands, connect);
              for (const SSHResult& r : results) noted(r);
              return results;
            });
  ClusterData cluster;
  cluster.Nodes.reserve(nodes.size());
  std::mutex mu;

  // Each task owns its copy of the node; the map insertion is the only
  // shared write, and the lock is held for nothing else.
  FanoutGate gate(options.fanout);
  const SSHResult unslotted = waitedForSlot(options.fanout);
  const SSHCall not_called = [&unslotted](const platform::Deadline&, const Node&,
                                          const std::string&) { return unslotted; };
  const SSHBatchCall none_called = [&unslotted](const platform::Deadline&, const Node&,
                                                const std::vector<std::string>& commands) {
    return std::vector<SSHResult>(commands.size(), unslotted);
  };
  auto task = [&](const Node& node) {
    // The node's slot, held until its record is made.
    const bool slotted = gate.Take(deadline);
    struct Slot {
      FanoutGate& gate;
      bool held;
      ~Slot() {
        if (held) gate.Give();
      }
    } slot{gate, slotted};
    const SSHCall& run = slotted ? run_all : not_called;
    const SSHBatchCall& run_batch = slotted ? run_batch_all : none_called;
    try {
      NodeData data;
      if (options.on_answers) {
        // The same calls, each result also kept for the record.
        NodeAnswers answers;
        answers.OneCall = options.multiplex;
        if (options.multiplex) {
          answers.Token = NewBatchToken();
          answers.ProbeLimit = probe_limit;
          const SSHBatchCall kept = [&](const platform::Deadline& d, const Node& n,
                                        const std::vector<std::string>& commands) {
            std::vector<SSHResult> results = run_batch(d, n, commands);
            answers.Results = results;
            return results;
          };
          data = collectNodeBatched(deadline, node, subsystems, kept, probe_limit,
                                    options.on_answer, answers.Token);
        } else {
          const SSHCall kept = [&](const platform::Deadline& d, const Node& n,
                                   const std::string& command) {
            return answers.Results.emplace_back(run(d, n, command));
          };
          data = collectNode(deadline, node, subsystems, kept, options.on_answer);
        }
        options.on_answers(node, std::move(answers));
      } else {
        data = options.multiplex ? collectNodeBatched(deadline, node, subsystems, run_batch,
                                                      probe_limit, options.on_answer)
                                 : collectNode(deadline, node, subsystems, run, options.on_answer);
      }
      if (options.on_node_done) {
        try {
          options.on_node_done(data);
        } catch (...) {
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      cluster.Nodes.insert_or_assign(node.Host, std::move(data));
    } catch (const std::bad_alloc&) {
      // On a thread of its own nothing may escape; the run learns of it.
      out_of_memory = true;
    }
  };

  {
    // Declared after everything the tasks use, so that leaving this block
    // joins every started thread first, however it is left.
    platform::ThreadGroup threads;
    for (const Node& node : nodes) {
      std::function<void()> job = [&task, node] { task(node); };
      if (!(options.start_thread ? options.start_thread(job) : threads.Start(job))) {
        // No thread to be had (process or memory limits): this node's
        // probes run on the calling thread instead.
        task(node);
      }
    }
  }

  cluster.OutOfMemory = out_of_memory;
  cluster.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  return cluster;
}

}  // namespace inspector
