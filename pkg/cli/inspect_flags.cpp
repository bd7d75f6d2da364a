/*
 * Turns the words of an inspect command line into typed values. defineFlags registers the flags on
 * a caller's FlagSet and returns pointers to where their values live, so they hold the user's
 * choices only once parseCommandLine has run on that same set. The check functions reject a bad
 * value with a reason, and several use the same reader as the rest of the command, such as
 * fanoutValue or commaList, so both split or convert alike. WantsNagios reads the arguments
 * separately, on FlagSets of its own, so the exit convention is known even when the real parse
 * fails.
 */
#include "pkg/cli/inspect_flags.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <sstream>

#include <fmt/format.h>

#include "pkg/cli/inspect_command.h"
#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/collector/records.h"
#include "pkg/inspector/report/report.h"
#include "pkg/platform/quote.h"
#include "pkg/platform/strings.h"

namespace cli {

using platform::Duration;

// `value` split at every ",", keeping empty and untrimmed pieces.
std::vector<std::string> commaList(const std::string& value) {
  const std::vector<std::string_view> pieces = platform::Split(value, ",");
  // The pieces are views into `value`; copying each into a string lets the result outlive the
  // argument.
  return {pieces.begin(), pieces.end()};
}

// "all" selects everything (the empty list); otherwise every piece as given.
std::vector<std::string> subsystemList(const std::string& value) {
  // Only the whole value counts: "all,dns" is split into "all" and "dns" like any other list.
  if (value == inspector::kSubsystemAll) return {};
  return commaList(value);
}

std::vector<std::string> patternList(const std::string& value) {
  // commaList keeps empty pieces, so without this an unset flag would yield one empty pattern
  // instead of no patterns.
  if (value.empty()) return {};
  return commaList(value);
}

int wholeSeconds(Duration value) {
  // 1.5s gives 2 and 10s stays 10. Rounding up also keeps a positive fraction such as 0.2s from
  // becoming 0.
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(value).count());
}

std::optional<std::size_t> fanoutValue(const std::string& value) {
  if (value == "auto") return inspector::DefaultFanout();
  // Digits only, since std::stoul would also take a sign or leading spaces. Seven characters are
  // enough for kMaxFanout, and with at most 9999999 to convert the call below cannot throw.
  if (value.empty() || value.size() > 7 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::size_t n = std::stoul(value);
  // The length test still lets 1000001 to 9999999 through; 1000000 itself is accepted.
  if (n > kMaxFanout) return std::nullopt;
  return n;
}

namespace {

std::string checkFanout(const std::string& value) {
  // This tests whether there is a value, not whether it is nonzero, so "0" passes.
  return fanoutValue(value) ? "" : fmt::format("want auto or 0 to {}", kMaxFanout);
}

// How many of `args` come before the first that looks like a flag: the
// files that --from takes after its own value.
std::size_t leadingFiles(const std::vector<std::string>& args) {
  // A lone "-" or an empty argument is too short to be a flag and counts as a file: {"b.json",
  // "-", "--raw"} gives 2.
  std::size_t n = 0;
  while (n < args.size() && (args[n].size() < 2 || args[n][0] != '-')) ++n;
  return n;
}

// ---- checks of the flag values: why a value is rejected, empty if it is not ----

std::string checkColor(const std::string& value) {
  if (value == "auto" || value == "always" || value == "never") return "";
  return "want auto, always or never";
}

// Pieces are compared untrimmed, so "fail,warn" passes while "fail, warn" is rejected for " warn".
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
  // With zero and negatives refused, wholeSeconds yields at least 1; with the 24h limit, itself
  // allowed, it yields at most 86400, well within an int.
  if (value <= Duration::zero()) return "must be positive";
  if (value > std::chrono::hours(24)) return "at most 24h";
  return "";
}

// Below a second a watch would log into every node again and again.
constexpr Duration kMinWatch = std::chrono::seconds(1);

std::string checkWatch(Duration value) {
  // Two separate reasons: 0s "must be positive", 500ms "must be at least 1s", and exactly 1s
  // passes.
  if (value <= Duration::zero()) return "must be positive";
  return value < kMinWatch ? "must be at least 1s" : "";
}

std::string checkFile(const std::string& value) { return value.empty() ? "empty path" : ""; }

std::string checkShard(const std::string& value) {
  if (inspector::ParseShard(value)) return "";
  // K counts from zero: with N = 4 the shards are 0/4 to 3/4, and 4/4 is out of range.
  return fmt::format("want K/N with 0 <= K < N <= {}", inspector::kMaxShards);
}

// A stray comma is an error, as in "a,,b" or "a,", so a value that passed gives patternList no
// empty patterns.
std::string checkPatterns(const std::string& value) {
  for (const std::string& p : commaList(value)) {
    if (p.empty()) return "empty pattern";
  }
  return "";
}

}  // namespace

void printUsage(std::ostream& err, const platform::FlagSet& flags) {
  err << "Usage: velmo inspect [flags]\n\n"
      << "Inspect cluster health by SSHing into nodes and running checks.\n\n"
      << "Flags:\n";
  // PrintDefaults is given no stream and writes to the FlagSet's own output, so that output has to
  // be `err` for the usage to come out in one piece.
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
  // The value pointers in Options have no initializers, so a pointer field added there must be
  // assigned here before anyone reads it.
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
  // A flag with a value of its own, not an alias: setting --q leaves *o.quiet false, so readers
  // have to test both.
  o.q = flags.Bool("q", false, "Short for --quiet");
  // The returned pointers of these three are dropped, but the definitions let a command line that
  // uses them still parse.
  flags.Bool("ai", false, "Enable AI analysis of failures (requires --api-key)");
  flags.String("model", "anthropic/claude-sonnet-4-5", "OpenRouter model for AI analysis");
  flags.String("api-key", "", "OpenRouter API key (or OPENROUTER_API_KEY env)");
  o.multiplex = flags.Bool("multiplex", true,
                           "Log into each node once and run all its probes over that connection");
  // Kept as text because "auto" is not a number; fanoutValue converts it where it is needed.
  o.fanout = flags.String(
      "fanout", "auto",
      "Call at most this many nodes at once, the next as one ends (auto: by descriptors, memory and CPUs; 0: no limit)",
      checkFanout);
  o.all_checks = flags.Bool(
      "all-checks", false,
      "Also judge Olric, IPFS, CoreDNS, WireGuard, the host and SSH reach, not only RQLite");
  o.compact = flags.Bool(
      "compact", false,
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
  // Zero stands for a flag not given; checkWatch refuses a zero from the user, so the two cannot
  // be confused.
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

platform::ParseOutcome parseCommandLine(platform::FlagSet& flags,
                                        const std::vector<std::string>& args,
                                        std::vector<std::string>& records) {
  // With "--from a b --raw c", the first round leaves "b --raw c", stores b and restarts at --raw;
  // the second stores c and ends. The value a stays in the flag itself and is not added to
  // `records`.
  for (std::vector<std::string> rest = args;;) {
    const platform::ParseOutcome outcome = flags.Parse(rest);
    // --from stays set on `flags` across rounds, so files after a later flag are collected too.
    // Without it, leftover arguments remain in flags.Args() for the caller.
    if (outcome != platform::ParseOutcome::kOK || !flags.IsSet("from")) return outcome;
    const std::vector<std::string> left = flags.Args();
    const auto files = left.begin() + static_cast<std::ptrdiff_t>(leadingFiles(left));
    records.insert(records.end(), left.begin(), files);
    if (files == left.end()) return outcome;
    rest.assign(files, left.end());
  }
}

int ExitConvention::Status(int plain) const {
  // Monitoring reads 1 as WARNING and 2 as CRITICAL, so a plain failure or malformed command line
  // must not pass through as it is. A plain 0, as for help, is kept.
  return plugin && plain != kExitOK ? kExitUnknown : plain;
}

// Does not look at `plugin`: the caller decides whether the line is wanted. The newline is
// included.
std::string ExitConvention::Line(std::string_view why) {
  return fmt::format("VELMO INSPECT UNKNOWN - {}\n", why);
}

ExitConvention exitConventionOf(const std::vector<std::string>& args) {
  return ExitConvention{WantsNagios(args)};
}

void DefineFlags(platform::FlagSet& flags) { defineFlags(flags); }

bool WantsNagios(const std::vector<std::string>& args) {
  // The command's own parser, started again past each error (and past
  // --from's files): it knows which flags take the next argument and where
  // the flags end.
  bool nagios = false;
  // Each round below builds a new FlagSet that forgets what was set, so `from` and `nagios` carry
  // it over.
  bool from = false;
  std::vector<std::string> rest = args;
  while (!rest.empty()) {
    std::ostringstream discard;
    platform::FlagSet flags("inspect", platform::ErrorHandling::kContinueOnError);
    // Errors are expected here, so they and the usage text go nowhere.
    flags.SetOutput(discard);
    flags.SetUsage([] {});
    const Options opt = defineFlags(flags);
    const platform::ParseOutcome outcome = flags.Parse(rest);
    // Read only when set in this round; otherwise the default "table" of a later round would undo
    // an earlier --format=nagios. The last --format given wins.
    if (flags.IsSet("format")) nagios = *opt.format == inspector::kFormatNagios;
    from = from || flags.IsSet("from");
    if (outcome == platform::ParseOutcome::kOK && from) {
      const std::vector<std::string> left = flags.Args();
      rest.assign(left.begin() + static_cast<std::ptrdiff_t>(leadingFiles(left)), left.end());
      continue;
    }
    // An outcome other than an error means the flags have ended, so later words are not searched.
    if (outcome != platform::ParseOutcome::kError) break;
    // What is left after the failed argument; a syntax error leaves that
    // argument itself in place.
    const std::size_t left = std::min(flags.Args().size(), rest.size() - 1);
    // Keeps the last `left` arguments. That is at most size - 1, so each failed round drops at
    // least one and the loop ends: with 3 arguments and all 3 still unparsed, 2 remain.
    rest.erase(rest.begin(), rest.end() - static_cast<std::ptrdiff_t>(left));
  }
  return nagios;
}

}  // namespace cli
