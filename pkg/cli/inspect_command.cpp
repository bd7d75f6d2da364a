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
#include "pkg/cli/progress.h"
#include "pkg/cli/raw.h"
#include "pkg/cli/version.h"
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

struct Options {
  std::string* color;
  std::string* config;
  std::string* env;
  std::string* subsystem;
  std::string* format;
  Duration* timeout;
  Duration* connect_timeout;
  bool* verbose;
  bool* quiet;
  bool* q;  // short for --quiet
  bool* multiplex;
  std::string* fanout;
  bool* all_checks;
  bool* compact;
  bool* raw;
  std::string* hosts;
  std::string* exclude;
  std::string* only;
  std::string* save;
  std::string* since;
  std::string* from;
  bool* from_newest;
  std::string* shard;
  Duration* watch;
  bool* version;
  std::string* expect;
  // Set once the expectations file is read (none: no file).
  const expect::File* expect_file = nullptr;
  const inspector::Expectations* expectations = nullptr;
  std::string* listen;
  Duration* min_interval;
};

// Collection gets the operator's timeout plus this much slack.
constexpr Duration kDeadlineSlack = std::chrono::seconds(10);

// `value` split at every ",", keeping empty and untrimmed pieces.
std::vector<std::string> commaList(const std::string& value) {
  const std::vector<std::string_view> pieces = platform::Split(value, ",");
  return {pieces.begin(), pieces.end()};
}

// "all" selects everything (the empty list); otherwise every piece as given.
std::vector<std::string> subsystemList(const std::string& value) {
  if (value == inspector::kSubsystemAll) return {};
  return commaList(value);
}

// How many of `args` come before the first that looks like a flag: the
// files that --from takes after its own value.
std::size_t leadingFiles(const std::vector<std::string>& args) {
  std::size_t n = 0;
  while (n < args.size() && (args[n].size() < 2 || args[n][0] != '-')) ++n;
  return n;
}

// ---- checks of the flag values: why a value is rejected, empty if it is not ----

std::string checkColor(const std::string& value) {
  if (value == "auto" || value == "always" || value == "never") return "";
  return "want auto, always or never";
}

std::string checkOnly(const std::string& value) {
  for (const std::string& s : commaList(value)) {
    if (s != inspector::StatusFail && s != inspector::StatusWarn && s != inspector::StatusPass &&
        s != inspector::StatusSkip) {
      return fmt::format("unknown status {} (want fail, warn, pass or skip)", platform::Quote(s));
    }
  }
  return "";
}

std::string checkConnectTimeout(Duration value) {
  if (value <= Duration::zero()) return "must be positive";
  if (value > std::chrono::hours(24)) return "at most 24h";
  return "";
}

// Below a second a watch would log into every node again and again.
constexpr Duration kMinWatch = std::chrono::seconds(1);

std::string checkWatch(Duration value) {
  if (value <= Duration::zero()) return "must be positive";
  return value < kMinWatch ? "must be at least 1s" : "";
}

// ssh takes whole seconds: a fraction rounds up.
int wholeSeconds(Duration value) {
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(value).count());
}

// --fanout's value: "auto" (inspector::DefaultFanout), else a count of
// up to kMaxFanout, 0 for no limit; nullopt for anything else.
constexpr std::size_t kMaxFanout = 1000000;
std::optional<std::size_t> fanoutValue(const std::string& value) {
  if (value == "auto") return inspector::DefaultFanout();
  if (value.empty() || value.size() > 7 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::size_t n = std::stoul(value);
  if (n > kMaxFanout) return std::nullopt;
  return n;
}

std::string checkFanout(const std::string& value) {
  return fanoutValue(value) ? "" : fmt::format("want auto or 0 to {}", kMaxFanout);
}

// The patterns of --hosts or --exclude; none when the flag was not given
// (an empty value given is rejected by checkPatterns).
std::vector<std::string> patternList(const std::string& value) {
  if (value.empty()) return {};
  return commaList(value);
}

std::string checkFile(const std::string& value) { return value.empty() ? "empty path" : ""; }

std::string checkShard(const std::string& value) {
  if (inspector::ParseShard(value)) return "";
  return fmt::format("want K/N with 0 <= K < N <= {}", inspector::kMaxShards);
}

std::string checkPatterns(const std::string& value) {
  for (const std::string& p : commaList(value)) {
    if (p.empty()) return "empty pattern";
  }
  return "";
}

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
// are parsed like the others and then have no effect; multiplex (on unless
// --multiplex=false) sends each node's probes in one call. The usage lists them
// sorted by name whatever the order here.
Options defineFlags(platform::FlagSet& flags) {
  Options o;
  o.color = flags.String(
      "color", "auto",
      "Colour the status words (auto, always, never; auto: on a terminal without NO_COLOR)",
      checkColor);
  o.config = flags.String("config", "scripts/remote-nodes.conf", "Path to remote-nodes.conf");
  o.env = flags.String("env", "", "Environment to inspect (devnet, testnet)");
  o.subsystem = flags.String("subsystem", "all",
                             "Subsystem to inspect (rqlite,olric,ipfs,dns,wg,system,network,all)");
  o.format = flags.String("format", "table",
                          "Output format (table, json, prometheus, openmetrics, nagios)");
  o.timeout = flags.DurationVar("timeout", std::chrono::seconds(30), "SSH command timeout");
  o.connect_timeout = flags.DurationVar(
      "connect-timeout", std::chrono::seconds(inspector::kDefaultConnectTimeoutSeconds),
      "SSH connect timeout (whole seconds; a fraction rounds up)", checkConnectTimeout);
  o.verbose = flags.Bool("verbose", false, "Verbose output");
  o.quiet = flags.Bool(
      "quiet", false,
      "Standard output is the report alone: no headline, --verbose's lines to standard error");
  o.q = flags.Bool("q", false, "Short for --quiet");
  flags.Bool("ai", false, "Enable AI analysis of failures (requires --api-key)");
  flags.String("model", "anthropic/claude-sonnet-4-5", "OpenRouter model for AI analysis");
  flags.String("api-key", "", "OpenRouter API key (or OPENROUTER_API_KEY env)");
  o.multiplex = flags.Bool("multiplex", true,
                           "Log into each node once and run all its probes over that connection");
  o.fanout = flags.String(
      "fanout", "auto",
      "Call at most this many nodes at once, the next as one ends (auto: by descriptors, memory and CPUs; 0: no limit)",
      checkFanout);
  o.all_checks = flags.Bool(
      "all-checks", false,
      "Also judge Olric, IPFS, CoreDNS, WireGuard, the host and SSH reach, not only RQLite");
  o.compact = flags.Bool("compact", false,
                         "Table: one line per check with the count per status; details only for what is not OK");
  o.raw = flags.Bool(
      "raw", false,
      "Print what each node's probes printed instead of the report, nodes that answered alike together");
  o.hosts = flags.String(
      "hosts", "",
      "Inspect only nodes whose host or user@host matches one of these globs (comma-separated)",
      checkPatterns);
  o.exclude = flags.String(
      "exclude", "",
      "Leave out nodes whose host or user@host matches one of these globs (comma-separated)",
      checkPatterns);
  o.only = flags.String(
      "only", "",
      "List only results of these statuses (fail,warn,pass,skip); the summary counts all",
      checkOnly);
  o.save = flags.String(
      "save", "",
      "Also write a record of this run (every result, time, selection, nodes) to this file, mode 0600",
      checkFile);
  o.since = flags.String(
      "since", "",
      "After the report, list what changed since the run in this file (a --save record or a JSON report)",
      checkFile);
  o.from = flags.String(
      "from", "",
      "Judge the --save records in this file and the files after it instead of calling nodes",
      checkFile);
  o.from_newest = flags.Bool("from-newest", false,
                             "With --from: a node in several records is judged from the newest");
  o.shard = flags.String(
      "shard", "",
      "Inspect only the nodes in shard K of N (K/N): those whose hash of user@host modulo N is K",
      checkShard);
  o.watch = flags.DurationVar(
      "watch", Duration::zero(),
      "Table: run again every this long until interrupted; on a terminal redraw the screen, changed lines marked *",
      checkWatch);
  o.version = flags.Bool("version", false, "Print the version and exit");
  o.expect = flags.String(
      "expect", "",
      "TOML file of levels, roles, mutes and defaults (none: no file; without the flag ~/.config/velmo/inspect.toml, else /etc/velmo/inspect.toml)",
      checkFile);
  o.listen = flags.String(
      "listen", "",
      "Serve the metrics on ADDR:PORT (loopback without ADDR), one inspection per scrape, until stopped");
  o.min_interval = flags.DurationVar(
      "min-interval", Duration::zero(),
      "With --listen: serve a result younger than this again instead of inspecting anew");
  return o;
}

// The longest "Unreachable:" reason shown, in bytes before escaping; the
// whole of ssh's words is in --verbose.
constexpr std::size_t kMaxReasonBytes = 300;

// `reason` cut to kMaxReasonBytes (at a character boundary) and escaped,
// with "..." when cut.
std::string shownReason(std::string_view reason) {
  if (reason.size() <= kMaxReasonBytes) return platform::TerminalSafe(reason);
  std::size_t cut = kMaxReasonBytes;
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  return platform::TerminalSafe(reason.substr(0, cut)) + "...";
}

// The cause of a reason without the host and port: what follows its last
// ": " ("Connection refused" of "ssh: connect to host H port 22: Connection
// refused"), else all of it.
std::string_view causeOf(std::string_view reason) {
  const std::size_t colon = reason.rfind(": ");
  return colon == std::string_view::npos ? reason : reason.substr(colon + 2);
}

// After the report: one line per node that a probe could not reach, with
// the first such probe and why, in inventory order; with two or more, a
// line before them counts the causes; with --verbose each is followed by
// ssh's whole standard error, escaped, a line each.
void printUnreachable(const std::vector<inspector::Node>& nodes,
                      const inspector::ClusterData& data, bool verbose, std::ostream& err) {
  std::set<std::string> seen;
  std::string lines;
  std::vector<std::pair<std::string, std::size_t>> causes;  // in order of first appearance
  std::size_t unreachable = 0;
  for (const inspector::Node& n : nodes) {
    if (!seen.insert(n.Host).second) continue;
    auto it = data.Nodes.find(n.Host);
    if (it == data.Nodes.end() || it->second.ConnectionFailures.empty()) continue;
    const inspector::ConnectionFailure& first = it->second.ConnectionFailures.front();
    ++unreachable;
    const std::string cause = shownReason(causeOf(first.Reason));
    auto counted = std::find_if(causes.begin(), causes.end(), [&](const auto& c) { return c.first == cause; });
    if (counted == causes.end()) {
      causes.emplace_back(cause, 1);
    } else {
      ++counted->second;
    }
    // The reason may be the node's own text: shown only through escapes.
    fmt::format_to(std::back_inserter(lines), "Unreachable: {} ({} probe): {}\n",
                   platform::TerminalSafe(it->second.Node.Name()),
                   platform::TerminalSafe(first.Probe), shownReason(first.Reason));
    if (verbose) {
      for (std::string_view line : platform::Split(first.Stderr, "\n")) {
        line = platform::TrimSpace(line);
        if (!line.empty()) fmt::format_to(std::back_inserter(lines), "  {}\n", platform::TerminalSafe(line));
      }
    }
  }
  if (lines.empty()) return;
  std::string text;
  if (unreachable >= 2) {
    std::stable_sort(causes.begin(), causes.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> parts;
    for (const auto& [cause, count] : causes) parts.push_back(fmt::format("{} {}", cause, count));
    text = fmt::format("SSH failures on {} of {} nodes: {}\n", unreachable, seen.size(),
                       fmt::join(parts, ", "));
  }
  text += lines;
  try {
    err.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (const std::ios_base::failure&) {
  }
}

// After the "Unreachable:" lines: one line per node with a probe that did
// not complete, in inventory order, with each cut probe's cause and how
// many probes after it were not run.
void printIncomplete(const std::vector<inspector::Node>& nodes, const inspector::ClusterData& data,
                     std::ostream& err) {
  std::set<std::string> seen;
  std::string lines;
  for (const inspector::Node& n : nodes) {
    if (!seen.insert(n.Host).second) continue;
    auto it = data.Nodes.find(n.Host);
    if (it == data.Nodes.end() || it->second.Incomplete.empty()) continue;
    std::vector<std::string> causes;
    std::size_t not_run = 0;
    for (const inspector::IncompleteProbe& probe : it->second.Incomplete) {
      if (probe.NotRun) {
        ++not_run;
      } else {
        causes.push_back(probe.Message());
      }
    }
    if (not_run > 0) {
      causes.push_back(fmt::format("{} later probe{} not run", not_run, not_run == 1 ? "" : "s"));
    }
    fmt::format_to(std::back_inserter(lines), "Incomplete: {}: {}\n",
                   platform::TerminalSafe(it->second.Node.Name()), fmt::join(causes, "; "));
  }
  try {
    err.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  } catch (const std::ios_base::failure&) {
  }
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

// Last after the report: one line naming the subsystems that were
// collected on some node and that no checker of the run judged, with the
// way to judge them.
void printUnjudged(const std::vector<std::string>& subsystems, bool all_checks,
                   const inspector::ClusterData& data, std::ostream& err) {
  const std::vector<std::string> judged = history::JudgedSubsystems(subsystems, all_checks);
  const auto collected = [&data](auto section) {
    return std::any_of(data.Nodes.begin(), data.Nodes.end(), [section](const auto& entry) {
      return (entry.second.*section).has_value();
    });
  };
  const std::pair<std::string_view, bool> sections[] = {
      {inspector::kSubsystemRQLite, collected(&inspector::NodeData::RQLite)},
      {inspector::kSubsystemOlric, collected(&inspector::NodeData::Olric)},
      {inspector::kSubsystemIPFS, collected(&inspector::NodeData::IPFS)},
      {inspector::kSubsystemDNS, collected(&inspector::NodeData::DNS)},
      {inspector::kSubsystemWireGuard, collected(&inspector::NodeData::WireGuard)},
      {inspector::kSubsystemSystem, collected(&inspector::NodeData::System)},
  };
  std::vector<std::string_view> left;
  for (const auto& [name, present] : sections) {
    if (present && std::find(judged.begin(), judged.end(), name) == judged.end())
      left.push_back(name);
  }
  if (left.empty()) return;
  err << fmt::format(
      "Collected but not judged: {} (to judge: --all-checks, or all_checks = true in the "
      "expectations file)\n",
      fmt::join(left, ", "));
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

// Standard output through write(2) and a buffer of its own, keeping the
// first error: a report lost to a full disk is then told from one written.
class ReportOutput : public std::streambuf {
 public:
  explicit ReportOutput(int fd) : fd_(fd) { reset(); }
  ReportOutput(const ReportOutput&) = delete;
  ReportOutput& operator=(const ReportOutput&) = delete;
  ~ReportOutput() override { sync(); }

  // The first error number a write gave, 0 if none.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override {
    if (drain() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return drain(); }

 private:
  void reset() { setp(buf_, buf_ + sizeof buf_); }
  int drain() {
    const char* p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    reset();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (error_ == 0) error_ = n < 0 ? errno : EIO;
        return -1;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return 0;
  }

  int fd_;
  int error_ = 0;
  char buf_[8192];
};

// How long a stop waits for the killed children to be reaped.
constexpr std::chrono::seconds kStopGrace(1);
// The exit status after the first SIGINT, whose report is partial.
constexpr int kExitInterrupted = 128 + SIGINT;

// The stopping signal, once one came.
std::atomic<int> stop_signal{0};
// Notified once stop_signal is set: --watch waits on it between runs. Never
// destroyed, since the signal thread may still notify it while the process
// exits.
std::mutex stop_mu;
std::condition_variable& stopCV() {
  static std::condition_variable* const cv = new std::condition_variable;
  return *cv;
}
// Under the plugin convention (--format=nagios) a run ended by a signal is
// UNKNOWN, said on standard output.
std::atomic<bool> plugin_convention{false};
// The exporter (--listen) ends by SIGTERM or SIGHUP with status 0, as by
// SIGINT.
std::atomic<bool> exporting{false};

// The temporary file of --save while it is written, which an exit by a
// signal removes.
history::PendingWrite& pendingSave() {
  static history::PendingWrite* const pending =
      new history::PendingWrite;  // never destroyed, as stopCV
  return *pending;
}

[[noreturn]] void exitOnSignal(int sig) {
  pendingSave().Abandon(kStopGrace);
  if (exporting.load()) _exit(kExitOK);
  if (plugin_convention.load()) {
    const std::string line = fmt::format("VELMO INSPECT UNKNOWN - stopped by signal {}\n", sig);
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    _exit(kExitUnknown);
  }
  _exit(128 + sig);
}

// The run's processes as the signal path sees them: the one pointer to
// them outside their owner. Used only under `processes_mu`, so the set is
// never destroyed while a stop uses it.
std::mutex processes_mu;
const platform::ProcessSet* signal_processes = nullptr;

// Whether the checks are running, for the signal path: a SIGINT then
// claims their end (kJudgingInterrupted) and ends the run at once, without
// the report, instead of stopping calls that are over and waiting for
// checks that may take long. The judging thread, finding its end claimed,
// waits for the process to end.
constexpr int kNotJudging = 0;
constexpr int kJudging = 1;
constexpr int kJudgingInterrupted = 2;
std::atomic<int> judging{kNotJudging};

[[noreturn]] void endWhileJudging() {
  {
    std::lock_guard lock(processes_mu);
    if (signal_processes != nullptr) signal_processes->Close();
  }
  constexpr std::string_view line = "Interrupted while judging\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  if (plugin_convention.load()) {
    constexpr std::string_view unknown = "VELMO INSPECT UNKNOWN - interrupted\n";
    n = ::write(STDOUT_FILENO, unknown.data(), unknown.size());
    _exit(kExitUnknown);
  }
  _exit(kExitInterrupted);
}

// Marks the checks as running while it lives (see `judging`).
class JudgingScope {
 public:
  JudgingScope() { judging.store(kJudging); }
  JudgingScope(const JudgingScope&) = delete;
  JudgingScope& operator=(const JudgingScope&) = delete;
  ~JudgingScope() {
    int expected = kJudging;
    if (judging.compare_exchange_strong(expected, kNotJudging)) return;
    for (;;) pause();  // a SIGINT is ending the run
  }
};

// After SIGTERM or SIGHUP the process ends by the stopping thread's exit;
// the calling thread only waits for it.
void parkIfStopping() {
  while (stop_signal.load() != 0 && stop_signal.load() != SIGINT) pause();
}

// SIGINT, SIGTERM and SIGHUP are taken by one thread (blocked everywhere
// else; children start with an empty mask). The first stops the run's
// processes: after SIGINT the command goes on and prints the report of
// what was collected (but a SIGINT while the checks run ends the run
// there, see `judging`); after SIGTERM or SIGHUP the process exits with
// 128 + the signal once the processes are gone. A second signal exits at
// once.
// Should the thread not start, the signals keep their default action.
void stopOnSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    std::thread([stops] {
      int sig = 0;
      if (sigwait(&stops, &sig) != 0) return;
      if (int expected = kJudging;
          sig == SIGINT && judging.compare_exchange_strong(expected, kJudgingInterrupted)) {
        endWhileJudging();
      }
      stop_signal.store(sig);
      {
        // Taken once the value is set, so a waiter that saw none is
        // already waiting and gets the notification.
        std::lock_guard lock(stop_mu);
      }
      stopCV().notify_all();
      auto stop = [sig] {
        std::lock_guard lock(processes_mu);
        if (sig == SIGINT) {
          if (signal_processes != nullptr) signal_processes->Stop(kStopGrace);
          return;
        }
        if (signal_processes != nullptr) signal_processes->Close();
        exitOnSignal(sig);
      };
      try {
        std::thread(stop).detach();
      } catch (const std::system_error&) {
        stop();  // no thread for it: no second-signal shortcut either
      }
      int again = 0;
      if (sigwait(&stops, &again) == 0) exitOnSignal(again);
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  }
}

}  // namespace

void DefineFlags(platform::FlagSet& flags) { defineFlags(flags); }

bool WantsNagios(const std::vector<std::string>& args) {
  // The command's own parser, started again past each error (and past
  // --from's files): it knows which flags take the next argument and where
  // the flags end.
  bool nagios = false;
  bool from = false;
  std::vector<std::string> rest = args;
  while (!rest.empty()) {
    std::ostringstream discard;
    platform::FlagSet flags("inspect", platform::ErrorHandling::kContinueOnError);
    flags.SetOutput(discard);
    flags.SetUsage([] {});
    const Options opt = defineFlags(flags);
    const platform::ParseOutcome outcome = flags.Parse(rest);
    if (flags.IsSet("format")) nagios = *opt.format == inspector::kFormatNagios;
    from = from || flags.IsSet("from");
    if (outcome == platform::ParseOutcome::kOK && from) {
      const std::vector<std::string> left = flags.Args();
      rest.assign(left.begin() + static_cast<std::ptrdiff_t>(leadingFiles(left)), left.end());
      continue;
    }
    if (outcome != platform::ParseOutcome::kError) break;
    // What is left after the failed argument; a syntax error leaves that
    // argument itself in place.
    const std::size_t left = std::min(flags.Args().size(), rest.size() - 1);
    rest.erase(rest.begin(), rest.end() - static_cast<std::ptrdiff_t>(left));
  }
  return nagios;
}

namespace {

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

// The time now in whole seconds since the epoch.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- --watch ----

// Cursor home, then clear the screen.
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

// One line of a report (without its "\n") and what it is matched by from
// run to run: the line itself after the nearest line above it that is
// indented less (a detail's result line, a result's section), so that a
// detail that several results share is matched under its own result. An
// empty line has an empty key. `marked`: shown behind "* ".
struct ReportLine {
  std::string text;
  std::string key;
  bool marked = false;
};

// What the next run's marks need of a line: its key and whether it was
// marked.
struct KeptLine {
  std::string key;
  bool marked = false;
};

std::vector<ReportLine> reportLines(std::string_view report) {
  std::vector<ReportLine> lines;
  std::vector<std::pair<std::size_t, std::string_view>> above;  // indent, line: each indented more
  while (!report.empty()) {
    const std::size_t end = report.find('\n');
    const std::string_view line = report.substr(0, end);
    report.remove_prefix(end == std::string_view::npos ? report.size() : end + 1);
    ReportLine& l = lines.emplace_back(ReportLine{std::string(line), ""});
    if (line.empty()) continue;
    const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    while (!above.empty() && above.back().first >= indent) above.pop_back();
    if (!above.empty()) l.key.append(above.back().second).push_back('\n');
    l.key.append(line);
    above.emplace_back(indent, line);
  }
  return lines;
}

// `now` as the terminal shows it: each line behind a gutter of "* " when it
// is marked, else "  "; empty lines stay empty. A line is marked when it
// changed since the run whose lines are `before`, and keeps the mark of
// the line it matches there until it changes again. A line counts as
// changed when `before` has no copy of its key left to match (copies are
// matched in order), so one that appears once more than before is marked
// once. Nothing is marked without `mark` (the first run).
std::string markChanges(const std::vector<KeptLine>& before, std::vector<ReportLine>& now,
                        bool mark) {
  std::unordered_map<std::string_view, std::vector<bool>> left;  // each copy's mark, last first
  for (auto it = before.rbegin(); it != before.rend(); ++it) left[it->key].push_back(it->marked);
  std::string text;
  for (ReportLine& line : now) {
    if (!line.text.empty()) {
      auto it = left.find(line.key);
      if (it != left.end() && !it->second.empty()) {
        line.marked = it->second.back();
        it->second.pop_back();
      } else {
        line.marked = mark;
      }
      text += line.marked ? "* " : "  ";
      text += line.text;
    }
    text += '\n';
  }
  return text;
}

// Since when each result that is not a pass has held its status over the
// runs of a watch: the time of the first run in a row that gave it, matched
// by check, node, element and status; "or earlier" when that is the
// watch's first run.
class HeldSince {
 public:
  // The time of the run about to be made (unix seconds), as its title
  // shows it.
  void Begin(std::int64_t time) { time_ = time; }

  // Takes the results of the run begun last.
  void Next(const std::vector<inspector::CheckResult>& results) {
    const std::int64_t time = time_;
    if (!first_) first_ = time;
    std::map<Key, std::int64_t> now;
    for (const inspector::CheckResult& r : results) {
      if (r.Status == inspector::StatusPass) continue;
      Key key{r.ID, r.Node, r.Element, r.Status};
      const auto held = held_.find(key);
      now.emplace(std::move(key), held == held_.end() ? time : held->second);
    }
    held_ = std::move(now);
  }

  // " (since TIME)" for a result of the last run that is not a pass, else "".
  std::string Note(const inspector::CheckResult& r) const {
    if (r.Status == inspector::StatusPass) return "";
    const auto held = held_.find(Key{r.ID, r.Node, r.Element, r.Status});
    if (held == held_.end()) return "";
    return fmt::format(" (since {}{})", history::FormatTime(held->second),
                       held->second == first_ ? " or earlier" : "");
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<Key, std::int64_t> held_;
  std::optional<std::int64_t> first_;
  std::int64_t time_ = 0;
};

// Waits until `until` or a stopping signal, whichever comes first; true
// when a signal came.
bool waitForStop(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(stop_mu);
  return stopCV().wait_until(lock, until, [] { return stop_signal.load() != 0; });
}

// One run past the set-up, begun at `time` (unix seconds), writing its
// report to the first stream and its messages to the second; returns its
// exit status.
using RunOnce = std::function<int(std::ostream& report, std::ostream& messages, std::int64_t time)>;

// Runs `once` every `interval`, start to start (at once after a run that
// took longer), until a signal: a SIGINT during a run ends the watch after
// that run's partial report, one between runs at once, both with status
// 130; a report that could not be written (a closed pipe) ends it with 1.
// On a terminal each run redraws the screen: a title line, then the
// report with its changed lines marked (the keys and marks of the
// previous run's lines are kept for the next run's marks), then its
// messages. Elsewhere each report follows the last behind one line with
// the run's number and time.
int watchRuns(Duration interval, const Terminal& term, std::ostream& out, std::ostream& err,
              const RunOnce& once) {
  std::vector<KeptLine> previous;  // the last run's lines, for the marks
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t number = 1;; ++number) {
    const std::int64_t begun = unixNow();
    const std::string time = history::FormatTime(begun);
    int status = kExitOK;
    if (term.out) {
      std::ostringstream report, messages;
      status = once(report, messages, begun);
      std::vector<ReportLine> lines = reportLines(report.str());
      std::string screen(kClearScreen);
      fmt::format_to(std::back_inserter(screen), "Run {} at {}, every {}", number, time,
                     platform::FormatDuration(interval));
      if (number > 1) screen += "; * marks lines changed since run 1";
      screen += "\n\n";
      screen += markChanges(previous, lines, number > 1);
      out << screen;
      out.flush();
      if (!out.good()) return kExitFailed;
      err << messages.str();
      err.flush();
      previous.clear();
      for (ReportLine& line : lines) {
        if (!line.key.empty()) previous.push_back({std::move(line.key), line.marked});
      }
    } else {
      out << fmt::format("--- Run {} at {} ---\n", number, time);
      status = once(out, err, begun);
      if (!out.good()) return kExitFailed;
    }
    // Saturating: no interval overflows the clock.
    start = std::max(std::chrono::steady_clock::time_point(
                         platform::SaturatingAdd(start.time_since_epoch(), interval)),
                     std::chrono::steady_clock::now());
    if (status == kExitInterrupted || waitForStop(start)) {
      parkIfStopping();
      return kExitInterrupted;
    }
  }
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
    collect.fanout = fanoutValue(*opt.fanout).value_or(0);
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
  exporting.store(true);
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
  for (std::vector<std::string> rest = args;;) {
    switch (flags.Parse(rest)) {
      case platform::ParseOutcome::kHelp:
        return kExitOK;
      case platform::ParseOutcome::kError:
        return kExitUsage;
      case platform::ParseOutcome::kOK:
        break;
    }
    if (!flags.IsSet("from")) break;
    const std::vector<std::string> left = flags.Args();
    const auto files = left.begin() + static_cast<std::ptrdiff_t>(leadingFiles(left));
    records.insert(records.end(), left.begin(), files);
    if (files == left.end()) break;
    rest.assign(files, left.end());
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
    const bool interrupted = stop_signal.load() == SIGINT;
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
    interrupted = stop_signal.load() == SIGINT;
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
  plugin_convention.store(nagios);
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
  signal_processes = processes.get();
  stopOnSignals();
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
  {
    std::lock_guard lock(processes_mu);
    signal_processes = nullptr;
    processes.reset();  // stops what is left and ends the helpers
  }
  parkIfStopping();
  if (stop_signal.load() == SIGINT && !exporting.load())
    status = nagios ? kExitUnknown : kExitInterrupted;
  if (status != kExitOK) std::exit(status);
}

}  // namespace cli
