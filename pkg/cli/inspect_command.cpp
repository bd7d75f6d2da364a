#include "pkg/cli/inspect_command.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ios>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/cli/exporter.h"
#include "pkg/cli/inspect_flags.h"
#include "pkg/cli/messages.h"
#include "pkg/cli/progress.h"
#include "pkg/cli/raw.h"
#include "pkg/cli/report_output.h"
#include "pkg/cli/signals.h"
#include "pkg/cli/version.h"
#include "pkg/cli/watch.h"
#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/config/config.h"
#include "pkg/inspector/expect/expect.h"
#include "pkg/inspector/history/history.h"
#include "pkg/inspector/report/prometheus_families.h"
#include "pkg/inspector/report/report.h"
#include "pkg/platform/deadline.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/errno_text.h"
#include "pkg/platform/flagset.h"
#include "pkg/platform/process.h"
#include "pkg/platform/quote.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/terminal_text.h"
#include "pkg/platform/unicode.h"

namespace cli {
namespace {

using platform::Duration;

// Collection gets the operator's timeout plus this much slack.
constexpr Duration kDeadlineSlack = std::chrono::seconds(10);

// One line on `err` for every element of `values` that is not in `known`
// (an empty one too): the run goes on, but a typo no longer passes in
// silence.
template <std::size_t N>
void warnUnknown(const std::vector<std::string>& values, const std::string_view (&known)[N],
                 std::string_view what, std::ostream& err) {
  for (const std::string& v : values) {
    if (std::find(std::begin(known), std::end(known), v) != std::end(known)) continue;
    err << fmt::format("warning: unknown {} {} (known: {})\n", what, platform::Quote(v),
                       fmt::join(known, ", "));
  }
}

// The environments of `nodes` in inventory order, each once, for the line
// after "no nodes found"; "none" for an inventory without nodes. The
// loader refuses control characters, so the names print as they are.
std::string knownEnvironments(const std::vector<inspector::Node>& nodes) {
  std::vector<std::string> seen;
  for (const inspector::Node& n : nodes) {
    if (std::find(seen.begin(), seen.end(), n.Environment) == seen.end()) {
      seen.push_back(n.Environment);
    }
  }
  if (seen.empty()) return "none";
  return fmt::format("{}", fmt::join(seen, ", "));
}

// The environment a run belongs to, for its record and headline.
struct RunScope {
  std::size_t environment_nodes = 0;
  std::string environment_digest;
  const history::Merged* from = nullptr;  // --from: the records judged instead of calling nodes
};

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

// Reads the expectations file into `file`: --expect's, else the first of
// expect::SearchPaths() that exists; none with --expect=none or when none
// exists. Applies its defaults to the flags the command line left unset.
// False after one line on `err` when the file cannot be read or holds a
// fault; --verbose names the file read.
bool readExpectations(Options& opt, const platform::FlagSet& flags, std::ostream& err,
                      std::optional<expect::File>& file) {
  std::string path = *opt.expect;
  if (path == expect::kNone) return true;
  if (path.empty()) {
    for (const std::string& candidate : expect::SearchPaths()) {
      if (::access(candidate.c_str(), F_OK) == 0) {
        path = candidate;
        break;
      }
    }
    if (path.empty()) return true;
  }
  platform::Result<expect::File> read = expect::Load(path);
  if (!read.OK()) {
    err << "Error: " << platform::TerminalSafe(read.error().message) << "\n";
    return false;
  }
  file = std::move(read).value();
  if (*opt.verbose) err << "Expectations: " << platform::TerminalSafe(path) << "\n";
  const expect::Defaults& d = file->Defaults;
  if (d.all_checks && !flags.IsSet("all-checks")) *opt.all_checks = *d.all_checks;
  if (d.compact && !flags.IsSet("compact")) *opt.compact = *d.compact;
  if (d.timeout && !flags.IsSet("timeout")) *opt.timeout = *d.timeout;
  if (d.connect_timeout && !flags.IsSet("connect-timeout")) {
    *opt.connect_timeout = *d.connect_timeout;
  }
  return true;
}

bool useColor(const std::string& flag, const Terminal& term) {
  if (flag == "always") return true;
  if (flag == "never") return false;
  return term.out && !term.no_color;
}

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

int collectAndReport(const Options& opt, const RunScope& scope,
                     const std::vector<inspector::Node>& nodes, bool choosing,
                     const std::vector<std::string>& subsystems,
                     const std::optional<history::Record>& earlier, const Terminal& term,
                     const platform::ProcessSet* processes,
                     std::chrono::steady_clock::time_point run_start, std::optional<int>& plugin,
                     std::ostream& out, std::ostream& err, std::ostream& progress_err,
                     HeldSince* held = nullptr);
std::optional<int> chooseNodes(const Options& opt, const std::vector<inspector::Node>& environment,
                               std::vector<inspector::Node>& nodes, std::ostream& err);
std::optional<int> readSinceAndCheckSave(const Options& opt,
                                         std::optional<history::Record>& earlier,
                                         std::ostream& err);
int judgeRecords(Options opt, const platform::FlagSet& flags, const std::vector<std::string>& files,
                 const std::optional<expect::File>& expect_file, const Terminal& term,
                 std::chrono::steady_clock::time_point run_start, std::optional<int>& plugin,
                 std::ostream& out, std::ostream& err);

// --listen: serves the metrics until a stopping signal, each scrape one
// collection (its deadline the scrape's, no slack: a node that has not
// answered by then is not reached) and the checks, their messages on
// `err`; status 0 however it is stopped.
int serveExporter(const Options& opt, const std::vector<inspector::Node>& environment,
                  const std::vector<inspector::Node>& nodes, bool choosing,
                  const std::vector<std::string>& subsystems, const platform::ProcessSet* processes,
                  std::ostream& err) {
  std::unique_ptr<platform::ProcessSet> own_processes;
  processes = processesOrOwn(processes, own_processes, err);
  if (processes == nullptr) return kExitFailed;
  std::mutex err_mu;
  const Inspection inspect = [&](Duration timeout) {
    const auto start = std::chrono::steady_clock::now();
    inspector::CollectOptions collect;
    collect.processes = processes;
    collect.multiplex = *opt.multiplex;
    collect.connect_timeout_seconds = wholeSeconds(*opt.connect_timeout);
    collect.probe_limit = inspector::ProbeLimitFor(timeout);
    inspector::ClusterData data =
        inspector::Collect(platform::Deadline::After(timeout), nodes, subsystems, collect);
    if (data.OutOfMemory) throw std::bad_alloc();
    if (choosing) data.Selection = inspector::NodeSelection{nodes.size(), environment.size()};
    inspector::CheckOptions check_options;
    check_options.all_checks = *opt.all_checks;
    check_options.expectations = opt.expectations;
    inspector::Results results = inspector::RunChecks(data, subsystems, check_options);
    if (opt.expect_file) expect::ApplyMutes(*opt.expect_file, expect::Today(), results.Checks);
    inspector::RunFacts facts;
    facts.env = *opt.env;
    facts.nodes_inspected = data.Nodes.size();
    for (const auto& [host, node] : data.Nodes) facts.nodes_reached += node.Reached == true ? 1 : 0;
    facts.finished = std::chrono::system_clock::now();
    facts.wall_duration = std::chrono::steady_clock::now() - start;
    facts.data = &data;
    facts.node_checks = inspector::SelectedNodeChecks(subsystems, *opt.all_checks);
    std::vector<prometheus::MetricFamily> families = inspector::PrometheusFamilies(results, facts);
    std::ostringstream messages;
    printUnreachable(nodes, data, *opt.verbose, messages);
    printIncomplete(nodes, data, messages);
    std::lock_guard lock(err_mu);
    err << messages.str();
    err.flush();
    return families;
  };
  markExporting();
  ExporterOptions options{*opt.listen, *opt.env, *opt.timeout, *opt.min_interval};
  return ServeMetrics(
      options, inspect, [] { waitForStop(std::chrono::steady_clock::time_point::max()); }, err);
}

// The command; `plugin` gets the monitoring plugin's status once its
// report is written.
int runInspect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const Terminal& term, const platform::ProcessSet* processes, std::optional<int>& plugin) {
  // The run's wall time, for the metrics and the plugin, counts from here.
  const auto run_start = std::chrono::steady_clock::now();
  platform::FlagSet flags("inspect", platform::ErrorHandling::kContinueOnError);
  flags.SetOutput(err);
  Options opt = defineFlags(flags);
  flags.SetUsage([&] { printUsage(err, flags); });
  // --from's files come after its value, and more flags may follow them.
  std::vector<std::string> records;
  switch (parseCommandLine(flags, args, records)) {
    case platform::ParseOutcome::kHelp:
      return kExitOK;
    case platform::ParseOutcome::kError:
      return kExitUsage;
    case platform::ParseOutcome::kOK:
      break;
  }

  if (*opt.version) {
    out << VersionLine();
    return kExitOK;
  }
  const bool watch = *opt.watch > Duration::zero();
  if (watch && *opt.format != inspector::kFormatTable) {
    err << fmt::format("Error: --watch works only with --format=table, not {}\n",
                       platform::Quote(*opt.format));
    return kExitUsage;
  }

  if (*opt.raw && (watch || !opt.save->empty() || !opt.since->empty() ||
                   *opt.format != inspector::kFormatTable)) {
    err << "Error: --raw prints the probes' outputs, no report: it takes no --format, --watch, "
           "--save or --since\n";
    return kExitUsage;
  }

  // Read before anything else: a fault in it ends the run as a malformed
  // command line does.
  std::optional<expect::File> expect_file;
  if (!readExpectations(opt, flags, err, expect_file)) return kExitUsage;

  warnUnknown(commaList(*opt.subsystem), inspector::kKnownSubsystems, "subsystem", err);
  warnUnknown({*opt.format}, inspector::kKnownFormats, "format", err);

  if (flags.IsSet("from")) {
    if (watch) {
      err << "Error: --watch does not work with --from (the records do not change)\n";
      return kExitUsage;
    }
    if (!opt.listen->empty()) {
      err << "Error: --listen does not work with --from (the records do not change)\n";
      return kExitUsage;
    }
    records.insert(records.begin(), *opt.from);
    return judgeRecords(opt, flags, records, expect_file, term, run_start, plugin, out, err);
  }
  if (opt.env->empty()) {
    err << "Error: --env is required (devnet, testnet)\n";
    return kExitFailed;
  }
  // Without --config, a missing default inventory is looked for in the
  // user's and the system's configuration directories.
  std::string config = *opt.config;
  std::vector<std::string> tried;
  if (!flags.IsSet("config") && ::access(config.c_str(), F_OK) != 0 && errno == ENOENT) {
    for (const std::string& other : inspector::FallbackInventoryPaths()) {
      if (::access(other.c_str(), F_OK) == 0) {
        config = other;
        tried.clear();
        break;
      }
      tried.push_back(other);
    }
  }
  platform::Result<std::vector<inspector::Node>> all = inspector::LoadNodes(config);
  if (!all.OK()) {
    err << "Error loading config: " << all.error().message << "\n";
    if (!tried.empty()) err << fmt::format("(also looked for {})\n", fmt::join(tried, " and "));
    return kExitFailed;
  }
  inspector::Expectations expectations;
  if (expect_file) {
    expect::ApplyRoles(expect_file->Expectations, all.value());
    expectations = expect_file->Expectations;
    for (const inspector::Node& n : all.value()) {
      if (n.Environment == *opt.env && expectations.DeclaredNonVoter(n)) {
        ++expectations.EnvironmentNonVoters;
      }
    }
    opt.expect_file = &*expect_file;
    opt.expectations = &expectations;
  }
  if (*opt.verbose && !flags.IsSet("config")) {
    err << "Inventory: " << platform::TerminalSafe(config) << "\n";
  }
  for (const std::string& warning : inspector::InventoryWarnings(config, all.value())) {
    err << "warning: " << platform::TerminalSafe(warning) << "\n";
  }
  const std::vector<inspector::Node> environment = inspector::FilterByEnv(all.value(), *opt.env);
  if (environment.empty()) {
    err << "Error: no nodes found for environment " << platform::Quote(*opt.env) << "\n";
    err << "known environments: " << knownEnvironments(all.value()) << "\n";
    return kExitFailed;
  }
  std::vector<inspector::Node> nodes;
  const std::optional<int> chosen = chooseNodes(opt, environment, nodes, err);
  if (chosen) return *chosen;
  const bool choosing = !opt.hosts->empty() || !opt.exclude->empty() || !opt.shard->empty();

  std::vector<std::string> subsystems = subsystemList(*opt.subsystem);
  std::optional<history::Record> earlier;
  if (std::optional<int> failed = readSinceAndCheckSave(opt, earlier, err)) return *failed;
  RunScope scope{environment.size(), history::EnvironmentDigest(environment), nullptr};
  if (!opt.listen->empty()) {
    return serveExporter(opt, environment, nodes, choosing, subsystems, processes, err);
  }
  if (!watch) {
    return collectAndReport(opt, scope, nodes, choosing, subsystems, earlier, term, processes,
                            run_start, plugin, out, err, err);
  }
  // Every run of a watch uses one set.
  std::unique_ptr<platform::ProcessSet> own_processes;
  processes = processesOrOwn(processes, own_processes, err);
  if (processes == nullptr) return kExitFailed;
  HeldSince held;
  return watchRuns(*opt.watch, term, out, err,
                   [&](std::ostream& report, std::ostream& messages, std::int64_t time) {
                     held.Begin(time);
                     return collectAndReport(opt, scope, nodes, choosing, subsystems, earlier, term,
                                             processes, std::chrono::steady_clock::now(), plugin,
                                             report, messages, err, &held);
                   });
}

// The nodes of `environment` that --hosts, --exclude and --shard keep, in
// `nodes`; an exit status when --hosts and --exclude leave none (a shard
// may hold none).
std::optional<int> chooseNodes(const Options& opt, const std::vector<inspector::Node>& environment,
                               std::vector<inspector::Node>& nodes, std::ostream& err) {
  nodes = environment;
  if (!opt.hosts->empty() || !opt.exclude->empty()) {
    nodes = inspector::FilterByHosts(environment, patternList(*opt.hosts), patternList(*opt.exclude));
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

// --from: the records of the files judged as one run over their nodes,
// without calling any. --env, --subsystem and --all-checks, when not
// given, are the records' own; --hosts, --exclude and --shard choose among
// their nodes.
int judgeRecords(Options opt, const platform::FlagSet& flags, const std::vector<std::string>& files,
                 const std::optional<expect::File>& expect_file, const Terminal& term,
                 std::chrono::steady_clock::time_point run_start, std::optional<int>& plugin,
                 std::ostream& out, std::ostream& err) {
  std::vector<history::NamedRecord> records;
  for (const std::string& file : files) {
    platform::Result<history::Record> read = history::ReadRecord(file);
    if (!read.OK()) {
      err << fmt::format("Error reading --from {}: {}\n", file, read.error().message);
      return kExitFailed;
    }
    records.push_back({file, std::move(read).value()});
  }
  platform::Result<history::Merged> merged = history::MergeRecords(records, *opt.from_newest);
  if (!merged.OK()) {
    err << fmt::format("Error reading --from {}\n", merged.error().message);
    return kExitFailed;
  }
  records.clear();  // the merge holds what is needed of them
  const history::Merged& from = merged.value();
  if (flags.IsSet("env") && *opt.env != from.Environment) {
    err << fmt::format("Error reading --from {}: a run of environment {}, not {}\n", from.FirstFile,
                       platform::Quote(from.Environment), platform::Quote(*opt.env));
    return kExitFailed;
  }
  *opt.env = from.Environment;
  // What is judged: as given, or as the records all had it.
  const auto differ = [&](std::string_view flag, const std::string& file) {
    err << fmt::format("Error: --from {} and {} were saved with different --{}; give --{}\n",
                       from.FirstFile, file, flag, flag);
    return kExitFailed;
  };
  if (!from.SubsystemsDiffer.empty() && !opt.save->empty()) {
    err << fmt::format(
        "Error: --save with --from needs records saved with one --subsystem ({} and {} differ)\n",
        from.FirstFile, from.SubsystemsDiffer);
    return kExitFailed;
  }
  if (!flags.IsSet("subsystem")) {
    if (!from.SubsystemsDiffer.empty()) return differ("subsystem", from.SubsystemsDiffer);
    *opt.subsystem = fmt::format("{}", fmt::join(from.Subsystem, ","));
  }
  if (!flags.IsSet("all-checks")) {
    if (!from.AllChecksDiffer.empty()) return differ("all-checks", from.AllChecksDiffer);
    *opt.all_checks = from.AllChecks;
  }
  const std::vector<std::string> subsystems = subsystemList(*opt.subsystem);
  std::vector<inspector::Node> all;
  for (const history::MergedNode& n : from.Nodes) {
    // A probe judged must have been run: its section is the record's.
    for (std::string_view probe : inspector::ProbeNames(n.Node, subsystems)) {
      const std::vector<std::string_view> ran = inspector::ProbeNames(n.Node, n.Collected);
      if (std::find(ran.begin(), ran.end(), probe) != ran.end()) continue;
      err << fmt::format(
          "Error reading --from {}: node {} was not probed for {} (saved with --subsystem {})\n",
          n.File, platform::Quote(n.Node.Name()), probe, fmt::join(n.Collected, ","));
      return kExitFailed;
    }
    all.push_back(n.Node);
  }
  // The file's levels, roles and mutes judge the records as they judge a
  // run; which nodes serve names was the collection's, and the records hold
  // it.
  inspector::Expectations expectations;
  if (expect_file) {
    expectations = expect_file->Expectations;
    for (const inspector::Node& n : all) {
      if (expectations.DeclaredNonVoter(n)) ++expectations.EnvironmentNonVoters;
    }
    opt.expect_file = &*expect_file;
    opt.expectations = &expectations;
  }
  std::vector<inspector::Node> nodes;
  if (std::optional<int> chosen = chooseNodes(opt, all, nodes, err)) return *chosen;
  const bool choosing = !opt.hosts->empty() || !opt.exclude->empty() || !opt.shard->empty() ||
                        all.size() < from.EnvironmentNodes;
  std::optional<history::Record> earlier;
  if (std::optional<int> failed = readSinceAndCheckSave(opt, earlier, err)) return *failed;
  const RunScope scope{from.EnvironmentNodes, from.EnvironmentDigest, &from};
  return collectAndReport(opt, scope, nodes, choosing, subsystems, earlier, term, nullptr,
                          run_start, plugin, out, err, err);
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
                     HeldSince* held) {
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
    facts.wall_duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - run_start);
    if (*opt.format == inspector::kFormatNagios && interrupted) {
      // A partial run decides no state.
      out << "VELMO INSPECT UNKNOWN - interrupted\n";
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
    if (held != nullptr) {
      held->Next(results.Checks);
      report.note = [held](const inspector::CheckResult& r) { return held->Note(r); };
    }
    inspector::PrintTable(results, out, report);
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
  if (report_lost) return plugin ? kExitUnknown : kExitFailed;
  if (interrupted) return plugin ? kExitUnknown : kExitInterrupted;
  // The metrics carry the statuses; the plugin's state is its own.
  if (plugin) return *plugin;
  if (metrics_format) return kExitOK;
  return results.Failures().empty() ? kExitOK : kExitFailed;
}

}  // namespace

int RunInspect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const Terminal& term, const platform::ProcessSet* processes) {
  std::optional<int> plugin;
  const int status = runInspect(args, out, err, term, processes, plugin);
  if (plugin || !WantsNagios(args)) return status;
  // Under the plugin convention help and --version keep their status, and
  // every other ending without the plugin's report is UNKNOWN, with the
  // one line a monitor shows.
  if (status == kExitOK) return status;
  out << fmt::format("VELMO INSPECT UNKNOWN - {} (see standard error)\n",
                     status == kExitUsage ? "malformed command line" : "the run could not start");
  return kExitUnknown;
}

void HandleInspectCommand(const std::vector<std::string>& args) {
  // Known before anything can end the run: under the plugin convention
  // every ending without the plugin's report is UNKNOWN.
  const bool nagios = WantsNagios(args);
  // A reader that goes away early (inspector ... | head -1) must not kill
  // the process: writes then fail quietly with EPIPE. The table's status
  // stays the one the checks decided; the other formats and --watch end
  // with a failed write's. Children get SIGPIPE back at its default.
  std::signal(SIGPIPE, SIG_IGN);
  platform::RaiseOpenFileLimit();
  // Forked while this process has one thread and few descriptors: every
  // ssh then starts from there, at the same cost however many run.
  platform::Result<std::unique_ptr<platform::ProcessSet>> started = platform::ProcessSet::Start();
  if (!started.OK()) {
    std::cerr << "Error: " << started.error().message << "\n";
    if (nagios) std::cout << "VELMO INSPECT UNKNOWN - the run could not start (see standard error)\n";
    std::exit(nagios ? kExitUnknown : kExitFailed);
  }
  std::unique_ptr<platform::ProcessSet> processes = std::move(started.value());
  stopOnSignals(processes.get(), nagios);
  Terminal term;
  term.out = isatty(STDOUT_FILENO) == 1;
  term.err = isatty(STDERR_FILENO) == 1;
  if (struct winsize ws {}; term.err && ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) {
    term.err_columns = ws.ws_col;
  }
  const char* no_color = std::getenv("NO_COLOR");
  term.no_color = no_color != nullptr && no_color[0] != '\0';
  ReportOutput report_output(STDOUT_FILENO);
  std::ostream out(&report_output);
  int status = kExitFailed;
  try {
    status = RunInspect(args, out, std::cerr, term, processes.get());
  } catch (const std::bad_alloc&) {
    // Whatever step ran out (collection, checks, the report), the run ends
    // with a line that says so, not an abort.
    out.flush();
    std::fputs("Error: out of memory\n", stderr);
    if (nagios) {
      out << "VELMO INSPECT UNKNOWN - out of memory\n";
      status = kExitUnknown;
    }
  }
  out.flush();
  // A reader that went away needs no message (see SIGPIPE above); any
  // other failed write lost the report.
  if (report_output.error() != 0 && report_output.error() != EPIPE) {
    std::cerr << "Error writing the report: " << platform::ErrnoText(report_output.error()) << "\n";
    status = nagios ? kExitUnknown : kExitFailed;
  }
  std::cerr.flush();
  endProcesses(processes);
  parkIfStopping();
  if (stopSignal() == SIGINT && !exporting()) status = nagios ? kExitUnknown : kExitInterrupted;
  if (status != kExitOK) std::exit(status);
}

}  // namespace cli
