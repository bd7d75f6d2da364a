#include "pkg/inspector/collector/collector.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/parallel.h"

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

// One node's probes as a run of calls: NextCall says what the next call
// sends (after reading the probes that need none: those not run after a
// cut), Answer or AnswerBatch reads what it gave. The same reading for a
// loop that makes the calls itself and for a caller's own function.
class NodeTask {
 public:
  NodeTask(const platform::Deadline& deadline, const Node& node,
           const std::vector<std::string>& subsystems, bool one_call, std::chrono::seconds limit,
           const AnswerHook& on_answer, std::string_view token, bool keep)
      : deadline_(deadline),
        rows_(probesFor(node, subsystems)),
        one_call_(one_call),
        limit_(limit),
        on_answer_(on_answer),
        keep_(keep) {
    data_.Node = node;
    answers_.OneCall = one_call;
    if (one_call) {
      answers_.Token = token.empty() ? NewBatchToken() : std::string(token);
      answers_.ProbeLimit = limit;
    }
  }

  // The commands of the next call (a probe's one, or every probe's in a
  // node's one call); nullopt once every probe has been read.
  std::optional<std::vector<std::string>> NextCall() {
    if (one_call_) {
      if (sent_ || rows_.empty()) return std::nullopt;
      sent_ = true;
      std::vector<std::string> commands;
      commands.reserve(rows_.size());
      for (const ProbeRow* row : rows_) commands.push_back(row->command(answers_.Token, limit_));
      return commands;
    }
    // A probe after a cut is noted as not run, without a call.
    const SSHCall none = [](const platform::Deadline&, const Node&, const std::string&) {
      return SSHResult{};
    };
    while (next_ < rows_.size() && stopped_by_) Answer(none);
    if (next_ == rows_.size()) return std::nullopt;
    return std::vector<std::string>{rows_[next_]->command({}, {})};
  }

  // Reads the next probe (a call of its own) through `run`, which gives
  // its result; what `run` throws, but for running out of memory, leaves
  // the probe's section zero.
  void Answer(const SSHCall& run) {
    const ProbeRow& row = *rows_[next_++];
    if (!keep_) {
      runProbe(row, run, deadline_, data_.Node, data_, false, {}, stopped_by_, {}, on_answer_);
      return;
    }
    const SSHCall kept = [&](const platform::Deadline& d, const Node& n,
                             const std::string& command) {
      return answers_.Results.emplace_back(run(d, n, command));
    };
    runProbe(row, kept, deadline_, data_.Node, data_, false, {}, stopped_by_, {}, on_answer_);
  }

  // Reads every probe from the results of the node's one call.
  void AnswerBatch(std::vector<SSHResult> results) {
    if (keep_) answers_.Results = results;
    if (results.size() != rows_.size()) {
      SSHResult missing;
      missing.Err = platform::Error{"no result for the probe's command"};
      results.resize(rows_.size(), missing);
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      // Each probe reads its own part of the one call's answer.
      const SSHCall answer = [&results, i](const platform::Deadline&, const Node&,
                                           const std::string&) { return std::move(results[i]); };
      runProbe(*rows_[i], answer, deadline_, data_.Node, data_, true, answers_.Token, stopped_by_,
               limit_, on_answer_);
    }
    next_ = rows_.size();
  }

  // Reads the results of the call NextCall gave, made by the caller.
  void Read(std::vector<SSHResult> results) {
    if (one_call_) return AnswerBatch(std::move(results));
    SSHResult result = results.empty() ? SSHResult{} : std::move(results.front());
    Answer([&result](const platform::Deadline&, const Node&, const std::string&) {
      return std::move(result);
    });
  }

  const Node& node() const { return data_.Node; }
  NodeData& data() { return data_; }
  NodeAnswers& answers() { return answers_; }

 private:
  const platform::Deadline& deadline_;
  const std::vector<const ProbeRow*> rows_;
  const bool one_call_;
  const std::chrono::seconds limit_;
  const AnswerHook& on_answer_;
  const bool keep_;
  NodeData data_;
  NodeAnswers answers_;
  std::optional<IncompleteProbe> stopped_by_;
  std::size_t next_ = 0;
  bool sent_ = false;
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

// Threads that read a round of answers at most, and the answers each
// takes at least: reading a node's answer (the RQLite probe's documents
// above all) costs tens of microseconds, and the answers of a thousand
// nodes called at once come within a few milliseconds of each other.
constexpr std::size_t kReadThreads = 8;
constexpr std::size_t kAnswersPerReadThread = 32;

}  // namespace

NodeData collectNode(const platform::Deadline& deadline, const Node& node,
                     const std::vector<std::string>& subsystems, const SSHCall& run,
                     const AnswerHook& on_answer) {
  NodeTask task(deadline, node, subsystems, false, {}, on_answer, {}, false);
  while (task.NextCall()) task.Answer(run);
  return std::move(task.data());
}

std::chrono::seconds ProbeLimitFor(std::chrono::nanoseconds timeout) {
  return std::max(kMinProbeLimit, std::chrono::duration_cast<std::chrono::seconds>(timeout / 3));
}

NodeData collectNodeBatched(const platform::Deadline& deadline, const Node& node,
                            const std::vector<std::string>& subsystems, const SSHBatchCall& run,
                            std::chrono::seconds probe_limit, const AnswerHook& on_answer,
                            std::string_view token) {
  NodeTask task(deadline, node, subsystems, true, probe_limit, on_answer, token, false);
  if (std::optional<std::vector<std::string>> commands = task.NextCall()) {
    task.AnswerBatch(run(deadline, node, *commands));
  }
  return std::move(task.data());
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
  const bool one_call = options.multiplex;
  const bool limited = options.fanout > 0;
  const std::size_t slots = limited ? options.fanout : nodes.size();
  ClusterData cluster;
  cluster.Nodes.reserve(nodes.size());
  // A call whose answer could not be held ends as out of memory: the run
  // learns of it, as of a node short of memory.
  bool out_of_memory = false;

  // Every node's task, while it runs; the calls in flight, by id, with
  // what reading their result needs.
  std::vector<std::unique_ptr<NodeTask>> tasks(nodes.size());
  struct InFlight {
    std::size_t node;
    SSHCallPlan plan;
  };
  std::unordered_map<platform::ProcessSet::CallId, InFlight> calls;
  std::vector<bool> slotted(nodes.size());  // called, or read as waited for a slot
  std::size_t admitted = 0;                 // nodes[0, admitted) have had their turn
  std::size_t running = 0;                  // slots held

  const SSHResult unslotted = waitedForSlot(options.fanout);
  const SSHCall not_called = [&unslotted](const platform::Deadline&, const Node&,
                                          const std::string&) { return unslotted; };

  const auto finish = [&](NodeTask& task) {
    if (options.on_answers) options.on_answers(task.node(), std::move(task.answers()));
    if (options.on_node_done) {
      try {
        options.on_node_done(task.data());
      } catch (...) {
      }
    }
    const std::string host = task.node().Host;
    cluster.Nodes.insert_or_assign(host, std::move(task.data()));
  };
  // Moves node i on: reads what needs no call of the set, and begins its
  // next call (true), or ends the node (false).
  const auto advance = [&](std::size_t i) {
    NodeTask& task = *tasks[i];
    for (;;) {
      std::optional<std::vector<std::string>> commands = task.NextCall();
      if (!commands) {
        finish(task);
        return false;
      }
      if (!slotted[i]) {
        if (one_call) {
          task.AnswerBatch(std::vector<SSHResult>(commands->size(), unslotted));
        } else {
          task.Answer(not_called);
        }
      } else if (one_call && options.run_batch) {
        task.AnswerBatch(options.run_batch(deadline, task.node(), *commands));
      } else if (!one_call && options.run) {
        task.Answer(options.run);
      } else {
        SSHCallPlan plan =
            one_call ? PlanSSHBatch(task.node(), *commands, options.connect_timeout_seconds)
                     : PlanSSH(task.node(), commands->front(), options.connect_timeout_seconds);
        if (plan.Settled) {
          task.Read(std::move(*plan.Settled));
          continue;
        }
        const platform::ProcessSet::CallId id =
            options.processes->Begin(plan.Argv, plan.Env, deadline, plan.OutputBound, plan.Past);
        calls.emplace(id, InFlight{i, std::move(plan)});
        return true;
      }
    }
  };
  // Runs `step` (true: node i waits for a call) and ends the node when it
  // is done; a node short of memory is dropped, and the run learns of it.
  const auto guarded = [&](std::size_t i, auto&& step) {
    bool waits = false;
    try {
      waits = step();
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (waits) return;
    tasks[i].reset();
    if (slotted[i]) --running;
  };
  // Gives the next nodes their turn while slots are free; once the
  // deadline has passed, every node still waiting for a slot is read at
  // once as not called.
  const auto admit = [&] {
    while (admitted < nodes.size()) {
      const std::size_t i = admitted;
      slotted[i] = !(limited && deadline.Expired());
      if (slotted[i] && running >= slots) return;
      ++admitted;
      if (slotted[i]) ++running;
      guarded(i, [&] {
        tasks[i] = std::make_unique<NodeTask>(deadline, nodes[i], subsystems, one_call,
                                              options.probe_limit, options.on_answer,
                                              std::string_view{}, bool(options.on_answers));
        return advance(i);
      });
    }
  };

  admit();
  auto next_tick = std::chrono::steady_clock::now() + options.tick_every;
  while (!calls.empty()) {
    // While nodes wait for a slot, the loop wakes at the deadline to end
    // their wait.
    auto until =
        admitted < nodes.size() ? deadline.At() : std::chrono::steady_clock::time_point::max();
    if (options.on_tick) until = std::min(until, next_tick);
    // The calls that ended, read (split and parsed: most of the loop's
    // work) on a few threads when many came at once, then moved on here.
    struct Answered {
      std::size_t node;
      SSHCallPlan plan;
      platform::ProcessResult result;
      bool short_of_memory = false;
    };
    std::vector<Answered> round;
    for (platform::ProcessSet::Ended& ended : options.processes->Poll(until)) {
      const auto it = calls.find(ended.id);
      if (it == calls.end()) continue;
      round.push_back({it->second.node, std::move(it->second.plan), std::move(ended.result)});
      calls.erase(it);
    }
    const std::size_t readers =
        options.on_answer ? 1 : std::min(kReadThreads, round.size() / kAnswersPerReadThread + 1);
    platform::ForEachShared(round.size(), readers, [&](std::size_t k) {
      Answered& a = round[k];
      try {
        std::vector<SSHResult> results = FinishSSH(a.plan, std::move(a.result));
        for (const SSHResult& r : results) {
          if (r.End == platform::ProcessEnd::kOutOfMemory) a.short_of_memory = true;
        }
        tasks[a.node]->Read(std::move(results));
      } catch (const std::bad_alloc&) {
        a.short_of_memory = true;
        tasks[a.node].reset();
      }
    });
    for (Answered& a : round) {
      if (a.short_of_memory) out_of_memory = true;
      const std::size_t i = a.node;
      guarded(i, [&] { return tasks[i] && advance(i); });  // none: dropped short of memory
    }
    admit();
    if (options.on_tick) {
      options.on_tick();
      next_tick = std::chrono::steady_clock::now() + options.tick_every;
    }
  }

  cluster.OutOfMemory = out_of_memory;
  cluster.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  return cluster;
}

}  // namespace inspector
