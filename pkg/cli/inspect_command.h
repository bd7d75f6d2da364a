#pragma once
// The inspect command: flags, inventory, collection, checks, report, and the
// exit status (0 healthy or warnings only, 1 a check failed or the run cannot
// start, 2 a malformed command line, 128 + N stopped by signal N; with
// --format=nagios the plugin statuses 0-3 instead; --watch runs until
// interrupted; --raw prints the probes' answers instead of the report and
// exits 0 when every node answered, 1 otherwise). --format=prometheus and
// --format=openmetrics exit 0 once the metrics are written; --listen serves
// them until a stopping signal, then exits 0; --format=nagios follows the
// monitoring plugin
// convention (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN for every ending
// without its report but help and --version).

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace platform {
class FlagSet;
class ProcessSet;
}

namespace cli {

enum ExitCode : int { kExitOK = 0, kExitFailed = 1, kExitUsage = 2, kExitUnknown = 3 };

// Where the command's output goes, as far as it matters: colour and the
// progress line are for terminals only.
struct Terminal {
  bool out = false;             // standard output is a terminal
  bool err = false;             // standard error is a terminal
  std::size_t err_columns = 0;  // the width of standard error's terminal; 0 unknown
  bool no_color = false;        // NO_COLOR is set and not empty
};

// Defines the command's flags on `flags`, as RunInspect does (for tools that
// exercise the command line without running it).
void DefineFlags(platform::FlagSet& flags);

// Runs the command over `args` (the arguments after the program's name),
// writing the headline and report to `out` and messages to `err`; returns the
// exit status instead of ending the process. Its calls run in `processes`,
// or in a set of its own when that is null.
int RunInspect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const Terminal& term = {}, const platform::ProcessSet* processes = nullptr);

// True when `args` ask for --format=nagios ("-format nagios", "--format=nagios",
// ...), as the command's parser reads them, going on past any malformed
// argument: the plugin convention then holds also for a command line that
// does not parse.
bool WantsNagios(const std::vector<std::string>& args);

// RunInspect on the process's standard streams; ends the process with status
// 1, 2 or 3 when RunInspect says so, after flushing both streams.
void HandleInspectCommand(const std::vector<std::string>& args);

}  // namespace cli
