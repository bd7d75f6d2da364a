#pragma once
// The inspect command: flags, inventory, collection, checks, report, and the
// exit status (0 healthy or warnings only, 1 a check failed or the run cannot
// start, 2 a malformed command line).

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace platform {
class FlagSet;
}

namespace cli {

enum ExitCode : int { kExitOK = 0, kExitFailed = 1, kExitUsage = 2 };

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
// exit status instead of ending the process.
int RunInspect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const Terminal& term = {});

// RunInspect on the process's standard streams; ends the process with status
// 1 or 2 when RunInspect says so, after flushing both streams.
void HandleInspectCommand(const std::vector<std::string>& args);

}  // namespace cli
