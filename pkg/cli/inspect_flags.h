#pragma once
// The inspect command's flags, all defined in one place: their names,
// defaults, help and the checks of their values (defineFlags), the usage
// text, the reading of a command line (parseCommandLine, with --from's
// files after its value) and the small readings of flag values the rest of
// the command shares. The usage lists the flags sorted by name whatever
// the order of their definitions.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/expect/expect.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/flagset.h"

namespace cli {

// How the command's endings become exit statuses, decided once from the
// command line (exitConventionOf) and handed to every step that ends the
// run: plainly (0 healthy, 1 failed or cannot start, 2 a malformed command
// line, 128 + N stopped by signal N), or under the monitoring plugin
// convention (--format=nagios, read even from a command line that does not
// parse), where the plugin's report decides 0-3 and every other ending but
// help and --version is UNKNOWN, with one line on standard output.
struct ExitConvention {
  bool plugin = false;

  // The status of an ending without the plugin's report whose plain
  // status is `plain`.
  int Status(int plain) const;
  // The plugin's line for such an ending: "VELMO INSPECT UNKNOWN - why".
  static std::string Line(std::string_view why);
};

// The convention `args` ask for (see WantsNagios).
ExitConvention exitConventionOf(const std::vector<std::string>& args);

// Where the parsed flags' values live (in the FlagSet they were defined
// on), and what the command reads into them afterwards.
struct Options {
  using Duration = platform::Duration;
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
  // Set once the command line is parsed.
  ExitConvention convention;
  std::string* listen;
  Duration* min_interval;
};

// Defines the command's flags on `flags` in their listed order.
Options defineFlags(platform::FlagSet& flags);

// The usage text on `err`: the synopsis, every flag of `flags`, examples.
void printUsage(std::ostream& err, const platform::FlagSet& flags);

// Parses `args` into the flags defined on `flags`; with --from, the files
// that follow its value (before the next flag) are appended to `records`,
// and parsing goes on after them.
platform::ParseOutcome parseCommandLine(platform::FlagSet& flags,
                                        const std::vector<std::string>& args,
                                        std::vector<std::string>& records);

// `value` split at every ",", keeping empty and untrimmed pieces.
std::vector<std::string> commaList(const std::string& value);

// "all" selects everything (the empty list); otherwise every piece as given.
std::vector<std::string> subsystemList(const std::string& value);

// The patterns of --hosts or --exclude; none when the flag was not given
// (an empty value given is rejected by the flag's check).
std::vector<std::string> patternList(const std::string& value);

// ssh takes whole seconds: a fraction rounds up.
int wholeSeconds(platform::Duration value);

// --fanout's value: "auto" (inspector::DefaultFanout), else a count of up
// to kMaxFanout, 0 for no limit; nullopt for anything else.
inline constexpr std::size_t kMaxFanout = 1000000;
std::optional<std::size_t> fanoutValue(const std::string& value);

}  // namespace cli
