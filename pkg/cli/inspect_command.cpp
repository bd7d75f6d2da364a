// The inspect command's flow: parsing the command line, the checks of
// flag combinations, the expectations file and the inventory, the choice
// of nodes, then one run (pkg/cli/run.h), a watch (watch.h), records
// judged (from_records.h) or the exporter (listen.h); and, for the
// process, the standard streams, the stopping signals (signals.h) and the
// exit status under the run's exit convention. Every other concern of the
// command lives in the file its header names.
#include "pkg/cli/inspect_command.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/cli/from_records.h"
#include "pkg/cli/inspect_flags.h"
#include "pkg/cli/listen.h"
#include "pkg/cli/report_output.h"
#include "pkg/cli/run.h"
#include "pkg/cli/signals.h"
#include "pkg/cli/version.h"
#include "pkg/cli/watch.h"
#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/config/config.h"
#include "pkg/inspector/expect/expect.h"
#include "pkg/inspector/history/history.h"
#include "pkg/inspector/report/report.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/errno_text.h"
#include "pkg/platform/flagset.h"
#include "pkg/platform/process.h"
#include "pkg/platform/quote.h"
#include "pkg/platform/terminal_text.h"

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

// The command under `convention`; `plugin` gets the monitoring plugin's
// status once its report is written.
int runInspect(const std::vector<std::string>& args, const ExitConvention& convention,
               std::ostream& out, std::ostream& err, const Terminal& term,
               const platform::ProcessSet* processes, std::optional<int>& plugin) {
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
  opt.convention = convention;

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
  return watchRuns(*opt.watch, term, out, err,
                   [&](std::ostream& report, std::ostream& messages, WatchMemory& memory) {
                     return collectAndReport(opt, scope, nodes, choosing, subsystems, earlier, term,
                                             processes, std::chrono::steady_clock::now(), plugin,
                                             report, messages, err, &memory);
                   });
}

// RunInspect under `convention`: help and --version keep their status,
// and under the plugin convention every other ending without the plugin's
// report is UNKNOWN, with the one line a monitor shows.
int runUnder(const ExitConvention& convention, const std::vector<std::string>& args,
             std::ostream& out, std::ostream& err, const Terminal& term,
             const platform::ProcessSet* processes) {
  std::optional<int> plugin;
  const int status = runInspect(args, convention, out, err, term, processes, plugin);
  if (plugin || !convention.plugin || status == kExitOK) return status;
  out << ExitConvention::Line(
      fmt::format("{} (see standard error)",
                  status == kExitUsage ? "malformed command line" : "the run could not start"));
  return convention.Status(status);
}

}  // namespace

int RunInspect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const Terminal& term, const platform::ProcessSet* processes) {
  return runUnder(exitConventionOf(args), args, out, err, term, processes);
}

void HandleInspectCommand(const std::vector<std::string>& args) {
  // Known before anything can end the run: under the plugin convention
  // every ending without the plugin's report is UNKNOWN.
  const ExitConvention convention = exitConventionOf(args);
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
    if (convention.plugin) {
      std::cout << ExitConvention::Line("the run could not start (see standard error)");
    }
    std::exit(convention.Status(kExitFailed));
  }
  std::unique_ptr<platform::ProcessSet> processes = std::move(started.value());
  stopOnSignals(processes.get(), convention);
  Terminal term;
  term.out = isatty(STDOUT_FILENO) == 1;
  term.err = isatty(STDERR_FILENO) == 1;
  if (struct winsize ws{}; term.err && ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) {
    term.err_columns = ws.ws_col;
  }
  const char* no_color = std::getenv("NO_COLOR");
  term.no_color = no_color != nullptr && no_color[0] != '\0';
  ReportOutput report_output(STDOUT_FILENO);
  std::ostream out(&report_output);
  int status = kExitFailed;
  try {
    status = runUnder(convention, args, out, std::cerr, term, processes.get());
  } catch (const std::bad_alloc&) {
    // Whatever step ran out (collection, checks, the report), the run ends
    // with a line that says so, not an abort.
    out.flush();
    std::fputs("Error: out of memory\n", stderr);
    if (convention.plugin) out << ExitConvention::Line("out of memory");
    status = convention.Status(kExitFailed);
  }
  out.flush();
  // A reader that went away needs no message (see SIGPIPE above); any
  // other failed write lost the report.
  if (report_output.error() != 0 && report_output.error() != EPIPE) {
    std::cerr << "Error writing the report: " << platform::ErrnoText(report_output.error()) << "\n";
    status = convention.Status(kExitFailed);
  }
  std::cerr.flush();
  endProcesses(processes);
  parkIfStopping();
  if (stopSignal() == SIGINT && !exporting()) status = convention.Status(kExitInterrupted);
  if (status != kExitOK) std::exit(status);
}

}  // namespace cli
