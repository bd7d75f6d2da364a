#include "pkg/cli/inspect_command.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/cli/version.h"
#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/config/config.h"
#include "pkg/inspector/report/report.h"
#include "pkg/platform/deadline.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/flagset.h"
#include "pkg/platform/process.h"
#include "pkg/platform/quote.h"
#include "pkg/platform/strings.h"

namespace cli {
namespace {

using platform::Duration;

struct Options {
  std::string* config;
  std::string* env;
  std::string* subsystem;
  std::string* format;
  Duration* timeout;
  bool* verbose;
  bool* version;
};

// Collection gets the operator's timeout plus this much slack.
constexpr Duration kDeadlineSlack = std::chrono::seconds(10);

void printUsage(std::ostream& err, const platform::FlagSet& flags) {
  err << "Usage: velmo inspect [flags]\n\n"
      << "Inspect cluster health by SSHing into nodes and running checks.\n\n"
      << "Flags:\n";
  flags.PrintDefaults();
  err << "\nExamples:\n"
      << "  velmo inspect --config scripts/remote-nodes.conf --env devnet\n"
      << "  velmo inspect --env devnet --subsystem rqlite --format json\n"
      << "  velmo inspect --env devnet --verbose\n";
}

// Defines the flags in their listed order. The ai, model and api-key flags
// are parsed like the others and then have no effect. The usage lists them
// sorted by name whatever the order here.
Options defineFlags(platform::FlagSet& flags) {
  Options o;
  o.config = flags.String("config", "scripts/remote-nodes.conf", "Path to remote-nodes.conf");
  o.env = flags.String("env", "", "Environment to inspect (devnet, testnet)");
  o.subsystem = flags.String("subsystem", "all",
                             "Subsystem to inspect (rqlite,olric,ipfs,dns,wg,system,network,all)");
  o.format = flags.String("format", "table", "Output format (table, json)");
  o.timeout = flags.DurationVar("timeout", std::chrono::seconds(30), "SSH command timeout");
  o.verbose = flags.Bool("verbose", false, "Verbose output");
  flags.Bool("ai", false, "Enable AI analysis of failures (requires --api-key)");
  flags.String("model", "anthropic/claude-sonnet-4-5", "OpenRouter model for AI analysis");
  flags.String("api-key", "", "OpenRouter API key (or OPENROUTER_API_KEY env)");
  o.version = flags.Bool("version", false, "Print the version and exit");
  return o;
}

// "all" selects everything (the empty list); otherwise split at every ",",
// keeping empty and untrimmed pieces.
std::vector<std::string> subsystemList(const std::string& value) {
  if (value == inspector::kSubsystemAll) return {};
  const std::vector<std::string_view> pieces = platform::Split(value, ",");
  return {pieces.begin(), pieces.end()};
}

// How long a stop waits for the killed children to be reaped.
constexpr std::chrono::seconds kStopGrace(1);

// The stopping signal, once one came; read by the main thread so that a
// run whose calls the stop killed prints no report of them.
std::atomic<int> stop_signal{0};

// Once a stop began the process ends by the stopping thread's exit; the
// calling thread only waits for it.
void parkIfStopping() {
  while (stop_signal.load() != 0) pause();
}

// SIGINT, SIGTERM and SIGHUP are taken by one thread (blocked everywhere
// else; children start with an empty mask): the first kills every running
// call and what it started, waits for them to be reaped, and exits with
// 128 + the signal; a second exits at once. Should the thread not start,
// the signals keep their default action.
void stopOnSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    std::thread([stops] {
      int sig = 0;
      if (sigwait(&stops, &sig) != 0) return;
      stop_signal.store(sig);
      auto stop = [sig] {
        platform::StopAllProcesses(kStopGrace);
        _exit(128 + sig);
      };
      try {
        std::thread(stop).detach();
      } catch (const std::system_error&) {
        stop();  // no thread for it: no second-signal shortcut either
      }
      int again = 0;
      if (sigwait(&stops, &again) == 0) _exit(128 + again);
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  }
}

}  // namespace

int RunInspect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  platform::FlagSet flags("inspect", platform::ErrorHandling::kContinueOnError);
  flags.SetOutput(err);
  Options opt = defineFlags(flags);
  flags.SetUsage([&] { printUsage(err, flags); });
  switch (flags.Parse(args)) {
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

  if (opt.env->empty()) {
    err << "Error: --env is required (devnet, testnet)\n";
    return kExitFailed;
  }
  platform::Result<std::vector<inspector::Node>> all = inspector::LoadNodes(*opt.config);
  if (!all.ok()) {
    err << "Error loading config: " << all.error().message << "\n";
    return kExitFailed;
  }
  std::vector<inspector::Node> nodes = inspector::FilterByEnv(all.value(), *opt.env);
  if (nodes.empty()) {
    err << "Error: no nodes found for environment " << platform::Quote(*opt.env) << "\n";
    return kExitFailed;
  }

  std::vector<std::string> subsystems = subsystemList(*opt.subsystem);
  out << fmt::format("Inspecting {} {} nodes", nodes.size(), *opt.env);
  if (!subsystems.empty()) out << fmt::format(" [{}]", fmt::join(subsystems, ","));
  out << "...\n\n";

  // Saturating, so that no timeout overflows the clock.
  const platform::Deadline deadline =
      platform::Deadline::After(platform::SaturatingAdd(*opt.timeout, kDeadlineSlack));
  if (*opt.verbose) {
    out << fmt::format("Collecting data from {} nodes (timeout: {})...\n", nodes.size(),
                       platform::FormatDuration(*opt.timeout));
  }
  out.flush();
  inspector::CollectOptions collect;
  collect.verbose = *opt.verbose;
  inspector::ClusterData data = inspector::Collect(deadline, nodes, subsystems, collect);
  parkIfStopping();
  if (*opt.verbose) {
    out << fmt::format("Collection complete in {:.1f}s\n\n", platform::Seconds(data.Duration));
  }

  inspector::Results results = inspector::RunChecks(data, subsystems);
  if (*opt.format == "json") {
    inspector::PrintJSON(results, out);
  } else {
    inspector::PrintTable(results, out);
  }
  out.flush();
  return results.Failures().empty() ? kExitOK : kExitFailed;
}

void HandleInspectCommand(const std::vector<std::string>& args) {
  // A reader that goes away early (inspector ... | head -1) must not kill
  // the process: writes then fail quietly and the exit status stays the
  // one the checks decided. Children get SIGPIPE back at its default.
  std::signal(SIGPIPE, SIG_IGN);
  platform::RaiseOpenFileLimit();
  // Forked while this process has one thread and few descriptors: every
  // ssh then starts from there, at the same cost however many run.
  platform::StartSpawnHelper();
  // Whatever a call starts and leaves behind comes back to this process,
  // so the stop below can end it.
  platform::BecomeSubreaper();
  stopOnSignals();
  int status = RunInspect(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  platform::StopAllProcesses(kStopGrace);
  parkIfStopping();
  if (status != kExitOK) std::exit(status);
}

}  // namespace cli
