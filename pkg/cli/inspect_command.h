#pragma once
// The inspect command: flags, inventory, collection, checks, report, and the
// exit status (0 healthy or warnings only, 1 a check failed or the run cannot
// start, 2 a malformed command line).

#include <ostream>
#include <string>
#include <vector>

namespace cli {

enum ExitCode : int { kExitOK = 0, kExitFailed = 1, kExitUsage = 2 };

// Runs the command over `args` (the arguments after the program's name),
// writing the headline and report to `out` and messages to `err`; returns the
// exit status instead of ending the process.
int RunInspect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// RunInspect on the process's standard streams; ends the process with status
// 1 or 2 when RunInspect says so, after flushing both streams.
void HandleInspectCommand(const std::vector<std::string>& args);

}  // namespace cli
