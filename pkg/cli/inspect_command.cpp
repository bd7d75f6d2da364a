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
#include "pkg/cli/run.h"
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
