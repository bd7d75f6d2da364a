#include "pkg/cli/run.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/cli/messages.h"
#include "pkg/cli/progress.h"
#include "pkg/cli/raw.h"
#include "pkg/cli/signals.h"
#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/expect/expect.h"
#include "pkg/inspector/report/report.h"
#include "pkg/platform/deadline.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/quote.h"

namespace cli {
namespace {

using platform::Duration;

// Collection gets the operator's timeout plus this much slack.
constexpr Duration kDeadlineSlack = std::chrono::seconds(10);

// The record of this run for --save and --since: every result, whatever
// --only lists, and the nodes in inventory order.
history::Record thisRun(const Options& opt, std::int64_t time,
                        const std::vector<std::string>& subsystems,
                        const std::vector<inspector::Node>& nodes,
                        const inspector::ClusterData& data, const inspector::Results& results,
                        const RunScope& scope,
                        std::map<std::string, history::RecordedNode>& answers) {
  history::Record run;
  run.Time = time;
  run.Environment = *opt.env;
  run.EnvironmentNodes = scope.environment_nodes;
  run.EnvironmentDigest = scope.environment_digest;
  if (!opt.shard->empty()) run.Selection.Shard = inspector::ParseShard(*opt.shard);
  // A record of records keeps what they collected, which its answers are of.
  run.Selection.Subsystem =
      scope.from != nullptr ? scope.from->Subsystem : commaList(*opt.subsystem);
  run.Selection.Hosts = patternList(*opt.hosts);
  run.Selection.Exclude = patternList(*opt.exclude);
  if (!opt.only->empty()) run.Selection.Only = commaList(*opt.only);
  run.Selection.AllChecks = *opt.all_checks;
  run.Judged = history::JudgedSubsystems(subsystems, *opt.all_checks);
  std::set<std::string> seen;
  for (const inspector::Node& n : nodes) {
    if (!seen.insert(n.Name()).second) continue;
    run.Inspected.push_back(n.Name());
    if (auto a = answers.find(n.Name()); a != answers.end()) {
      run.Answers.push_back(std::move(a->second));
    } else {
      run.Answers.push_back(history::RecordNode(n, {}, {}));  // not kept: no --save
    }
    auto it = data.Nodes.find(n.Host);
    if (it != data.Nodes.end() && it->second.Reached == true) run.Reached.push_back(n.Name());
  }
  run.Checks = results.Checks;
  return run;
}

// The nodes a stop cut short (NodeData::Interrupted), as user@host in
// inventory order.
std::vector<std::string> interruptedNodes(const std::vector<inspector::Node>& nodes,
                                          const inspector::ClusterData& data) {
  std::set<std::string> seen;
  std::vector<std::string> cut;
  for (const inspector::Node& n : nodes) {
    auto it = data.Nodes.find(n.Host);
    if (it == data.Nodes.end() || !it->second.Interrupted) continue;
    if (seen.insert(n.Name()).second) cut.push_back(n.Name());
  }
  return cut;
}

bool useColor(const std::string& flag, const Terminal& term) {
  if (flag == "always") return true;
  if (flag == "never") return false;
  return term.out && !term.no_color;
}

// Collection for collectAndReport: every node of `nodes` called, into
// `data`, and (--save) what each node's calls answered into `answers`; an
// exit status when the run cannot go on.
std::optional<int> collectNodes(const Options& opt, const std::vector<inspector::Node>& nodes,
                                const std::vector<std::string>& subsystems, const Terminal& term,
                                const platform::ProcessSet* processes, std::ostream& out,
                                std::ostream& err, std::ostream& progress_err,
                                inspector::ClusterData& data,
                                std::map<std::string, history::RecordedNode>& answers) {
  const bool report_alone = *opt.format == inspector::kFormatPrometheus ||
                            *opt.format == inspector::kFormatOpenMetrics ||
                            *opt.format == inspector::kFormatNagios || *opt.quiet || *opt.q;
  std::ostream& notes = report_alone ? err : out;
  // Saturating, so that no timeout overflows the clock.
  const platform::Deadline deadline =
      platform::Deadline::After(platform::SaturatingAdd(*opt.timeout, kDeadlineSlack));
  if (*opt.verbose) {
    notes << fmt::format("Collecting data from {} nodes (timeout: {})...\n", nodes.size(),
                         platform::FormatDuration(*opt.timeout));
  }
  out.flush();
  // Without a set of the caller's, the run makes its own.
  std::unique_ptr<platform::ProcessSet> own_processes;
  processes = processesOrOwn(processes, own_processes, err);
  if (processes == nullptr) return kExitFailed;
  inspector::CollectOptions collect;
  collect.processes = processes;
  collect.verbose = *opt.verbose;
  collect.multiplex = *opt.multiplex;
  collect.connect_timeout_seconds = wholeSeconds(*opt.connect_timeout);
  collect.fanout = fanoutValue(*opt.fanout).value_or(0);
  collect.probe_limit = inspector::ProbeLimitFor(*opt.timeout);
  RawAnswers raw_answers;
  if (*opt.raw) collect.on_answer = raw_answers.Hook();
  std::mutex answers_mu;
  if (!opt.save->empty()) {
    collect.on_answers = [&](const inspector::Node& node, inspector::NodeAnswers&& calls) {
      history::RecordedNode recorded = history::RecordNode(node, subsystems, std::move(calls));
      std::lock_guard lock(answers_mu);
      answers.emplace(node.Name(), std::move(recorded));
    };
  }
  std::optional<ProgressLine> progress;
  if (term.err) {
    progress.emplace(progress_err, nodes, term.err_columns);
    collect.on_node_done = [&progress](const inspector::NodeData& d) {
      progress->NodeDone(d.Node);
    };
    collect.on_tick = [&progress] { progress->Tick(); };
  }
  data = inspector::Collect(deadline, nodes, subsystems, collect);
  if (progress) progress->Stop();
  parkIfStopping();
  if (data.OutOfMemory) throw std::bad_alloc();
  // A call the workstation could not start with none of the run's to wait
  // for: the nodes' results would blame them for a local limit.
  if (std::optional<platform::Error> shortage = processes->TakeLocalShortage()) {
    err << "Error: " << shortage->message << "\n";
    return kExitFailed;
  }
  if (*opt.verbose) {
    notes << fmt::format("Collection complete in {:.1f}s\n\n", platform::Seconds(data.Duration));
  }
  if (*opt.raw) {
    const bool interrupted = stopSignal() == SIGINT;
    out << RenderRaw(raw_answers, nodes, data);
    out.flush();
    if (interrupted)
      err << "Interrupted: the report shows only what was collected before the stop\n";
    printUnreachable(nodes, data, *opt.verbose, err);
    printIncomplete(nodes, data, err);
    if (interrupted) return kExitInterrupted;
    return EveryNodeAnswered(nodes, data) ? kExitOK : kExitFailed;
  }
  return std::nullopt;
}

}  // namespace

// `processes`, or else a set started for the caller and kept in `own`;
// null after an error line on `err` when none could start.
const platform::ProcessSet* processesOrOwn(const platform::ProcessSet* processes,
                                           std::unique_ptr<platform::ProcessSet>& own,
                                           std::ostream& err) {
  if (processes != nullptr) return processes;
  platform::Result<std::unique_ptr<platform::ProcessSet>> made = platform::ProcessSet::Start();
  if (!made.OK()) {
    err << "Error: " << made.error().message << "\n";
    return nullptr;
  }
  own = std::move(made.value());
  return own.get();
}

// The nodes of `environment` that --hosts, --exclude and --shard keep, in
// `nodes`; an exit status when --hosts and --exclude leave none (a shard
// may hold none).
std::optional<int> chooseNodes(const Options& opt, const std::vector<inspector::Node>& environment,
                               std::vector<inspector::Node>& nodes, std::ostream& err) {
  nodes = environment;
  if (!opt.hosts->empty() || !opt.exclude->empty()) {
    nodes =
        inspector::FilterByHosts(environment, patternList(*opt.hosts), patternList(*opt.exclude));
    if (nodes.empty()) {
      err << "Error: no nodes of environment " << platform::Quote(*opt.env)
          << " match --hosts and --exclude\n";
      return kExitFailed;
    }
  }
  if (std::optional<inspector::Shard> shard = inspector::ParseShard(*opt.shard)) {
    nodes = inspector::FilterByShard(nodes, *shard);
  }
  return std::nullopt;
}

// Reads --since and checks --save's file, before any node is called: a
// file that cannot serve ends the run here, not after the report. An exit
// status when one cannot.
std::optional<int> readSinceAndCheckSave(const Options& opt,
                                         std::optional<history::Record>& earlier,
                                         std::ostream& err) {
  if (!opt.since->empty()) {
    platform::Result<history::Record> read = history::ReadRecord(*opt.since);
    if (!read.OK()) {
      err << fmt::format("Error reading --since {}: {}\n", *opt.since, read.error().message);
      return kExitFailed;
    }
    earlier = std::move(read).value();
    if (earlier->Report) {
      err << fmt::format("warning: --since {} is a JSON report: it carries no time or selection\n",
                         *opt.since);
    } else if (earlier->Environment != *opt.env) {
      err << fmt::format("Error reading --since {}: a run of environment {}, not {}\n", *opt.since,
                         platform::Quote(earlier->Environment), platform::Quote(*opt.env));
      return kExitFailed;
    }
  }
  // Before any node is called too: a record that cannot be written would
  // fail the run after it.
  if (!opt.save->empty()) {
    if (std::optional<platform::Error> bad = history::CheckRecordTarget(*opt.save)) {
      err << fmt::format("Error writing --save {}: {}\n", *opt.save, bad->message);
      return kExitFailed;
    }
  }
  return std::nullopt;
}

// One run of the command past its set-up: the headline, collection (or,
// --from, the records' data), checks and the report on `out`, their
// messages on `err` and the progress line on `progress_err`, and --save;
// returns the run's exit status.
int collectAndReport(const Options& opt, const RunScope& scope,
                     const std::vector<inspector::Node>& nodes, bool choosing,
                     const std::vector<std::string>& subsystems,
                     const std::optional<history::Record>& earlier, const Terminal& term,
                     const platform::ProcessSet* processes,
                     std::chrono::steady_clock::time_point run_start, std::optional<int>& plugin,
                     std::ostream& out, std::ostream& err, std::ostream& progress_err,
                     WatchMemory* watch) {
  // A run judged from records keeps the time of their collection.
  const std::int64_t run_time = scope.from != nullptr ? scope.from->Time : unixNow();
  // The metrics, the plugin's lines and a --quiet run's report are
  // standard output whole: no headline, and --verbose's lines go to
  // standard error.
  const bool metrics_format =
      *opt.format == inspector::kFormatPrometheus || *opt.format == inspector::kFormatOpenMetrics;
  const bool machine_format = metrics_format || *opt.format == inspector::kFormatNagios;
  const bool report_alone = machine_format || *opt.quiet || *opt.q;
  if (!report_alone) {
    if (choosing) {
      out << fmt::format("Inspecting {} of {} {} nodes", nodes.size(), scope.environment_nodes,
                         *opt.env);
    } else {
      out << fmt::format("Inspecting {} {} nodes", nodes.size(), *opt.env);
    }
    if (!subsystems.empty()) out << fmt::format(" [{}]", fmt::join(subsystems, ","));
    out << "...\n\n";
  }

  // What each node's calls answered, kept for --save's record.
  std::map<std::string, history::RecordedNode> answers;
  inspector::ClusterData data;
  bool interrupted = false;
  if (scope.from != nullptr) {
    std::set<std::string> kept;
    for (const inspector::Node& n : nodes) kept.insert(n.Name());
    for (const history::MergedNode& n : scope.from->Nodes) {
      if (!kept.contains(n.Node.Name())) continue;
      data.Nodes.insert_or_assign(n.Node.Host, n.Data);
      if (!opt.save->empty()) answers.emplace(n.Node.Name(), n.Recorded);
    }
  } else if (std::optional<int> failed = collectNodes(opt, nodes, subsystems, term, processes, out,
                                                      err, progress_err, data, answers)) {
    return *failed;
  } else {
    interrupted = stopSignal() == SIGINT;
  }
  if (choosing) data.Selection = inspector::NodeSelection{nodes.size(), scope.environment_nodes};

  inspector::CheckOptions check_options;
  check_options.all_checks = *opt.all_checks;
  check_options.expectations = opt.expectations;
  inspector::Results results;
  {
    out.flush();  // what came before the checks, should a SIGINT end them
    const JudgingScope judging_scope;
    results = inspector::RunChecks(data, subsystems, check_options);
    if (opt.expect_file) expect::ApplyMutes(*opt.expect_file, expect::Today(), results.Checks);
  }
  inspector::ReportOptions report;
  if (!opt.only->empty()) report.only = commaList(*opt.only);
  std::optional<history::Record> run;
  std::optional<history::Changes> changes;
  if (earlier || !opt.save->empty()) {
    run = thisRun(opt, run_time, subsystems, nodes, data, results, scope, answers);
  }
  if (earlier) changes = history::Diff(*earlier, *run);
  if (machine_format) {
    inspector::RunFacts facts;
    facts.env = *opt.env;
    facts.nodes_inspected = data.Nodes.size();
    for (const auto& [host, node] : data.Nodes) {
      if (node.Reached == true) ++facts.nodes_reached;
    }
    facts.finished = std::chrono::system_clock::now();
    facts.interrupted = interrupted;
    facts.data = &data;
    facts.node_checks = inspector::SelectedNodeChecks(subsystems, *opt.all_checks);
    facts.expectations = opt.expectations;
    facts.wall_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - run_start);
    if (*opt.format == inspector::kFormatNagios && interrupted) {
      // A partial run decides no state.
      out << ExitConvention::Line("interrupted");
      plugin = kExitUnknown;
    } else if (*opt.format == inspector::kFormatNagios) {
      plugin = inspector::PrintNagios(results, facts, out);
    } else if (*opt.format == inspector::kFormatPrometheus) {
      inspector::PrintPrometheus(results, facts, out);
    } else {
      inspector::PrintOpenMetrics(results, facts, out);
    }
  } else if (*opt.format == inspector::kFormatJSON) {
    if (changes) report.changes = history::RenderChangesJSON(*changes);
    report.interrupted = interrupted;
    if (interrupted) report.interrupted_nodes = interruptedNodes(nodes, data);
    inspector::PrintJSON(results, out, report);
  } else {
    report.color = useColor(*opt.color, term);
    report.compact = *opt.compact;
    if (watch != nullptr) {
      watch->PrintTable(results, out, report);
    } else {
      inspector::PrintTable(results, out, report);
    }
    if (changes) out << history::RenderChangesTable(*changes, *opt.since);
  }
  out.flush();
  // The JSON, the metrics and the plugin's lines are read by programs: one
  // that could not be written whole, to a closed pipe too, fails the run.
  // The table's reader may stop reading early (| head) as it likes.
  const bool table = !machine_format && *opt.format != inspector::kFormatJSON;
  const bool report_lost = !table && !out.good();
  if (interrupted) err << "Interrupted: the report shows only what was collected before the stop\n";
  printUnreachable(nodes, data, *opt.verbose, err);
  printIncomplete(nodes, data, err);
  printUnjudged(subsystems, *opt.all_checks, data, err);
  if (!opt.save->empty() && interrupted) {
    err << fmt::format("Not written to --save {}: the run was interrupted\n", *opt.save);
  } else if (!opt.save->empty()) {
    if (std::optional<platform::Error> failed =
            history::WriteRecord(*opt.save, *run, &pendingSave())) {
      err << fmt::format("Error writing --save {}: {}\n", *opt.save, failed->message);
      return kExitFailed;
    }
  }
  if (report_lost) return opt.convention.Status(kExitFailed);
  if (interrupted) return opt.convention.Status(kExitInterrupted);
  // The metrics carry the statuses; the plugin's state is its own.
  if (plugin) return *plugin;
  if (metrics_format) return kExitOK;
  return results.Failures().empty() ? kExitOK : kExitFailed;
}

}  // namespace cli
