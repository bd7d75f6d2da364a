#pragma once
// The inspect command's stopping signals. SIGINT, SIGTERM and SIGHUP are
// taken by one thread (blocked everywhere else; children start with an
// empty mask) once stopOnSignals is called. The first stops the run's
// processes: after SIGINT the command goes on and prints the report of
// what was collected (but a SIGINT while the checks run ends the run
// there, see JudgingScope); after SIGTERM or SIGHUP the process exits
// with 128 + the signal once the processes are gone (0 when serving as an
// exporter; UNKNOWN under the plugin convention). A second signal exits
// at once. An exit by a signal removes the temporary file of --save
// (pendingSave). The state here is process-wide by nature: the caller
// calls stopOnSignals once, before any other thread starts, and
// endProcesses before its set of processes is destroyed.

#include <chrono>
#include <csignal>
#include <memory>

#include "pkg/cli/inspect_flags.h"
#include "pkg/inspector/history/history.h"
#include "pkg/platform/process.h"

namespace cli {

// How long a stop waits for the killed children to be reaped.
constexpr std::chrono::seconds kStopGrace(1);
// The exit status after the first SIGINT, whose report is partial.
constexpr int kExitInterrupted = 128 + SIGINT;

// Takes the stopping signals from now on, stopping `processes` (the
// run's set) at the first, ending by a signal under `convention`. Should the signal thread not
// start, the signals keep their default action.
void stopOnSignals(const platform::ProcessSet* processes, const ExitConvention& convention);

// Forgets the run's set for the signal path and destroys it, so that a
// stop never uses a set being destroyed.
void endProcesses(std::unique_ptr<platform::ProcessSet>& processes);

// The stopping signal, once one came; 0 before.
int stopSignal();

// Waits until `until` or a stopping signal, whichever comes first; true
// when a signal came.
bool waitForStop(std::chrono::steady_clock::time_point until);

// After SIGTERM or SIGHUP the process ends by the stopping thread's exit;
// the calling thread only waits for it.
void parkIfStopping();

// From now on the process serves as an exporter (--listen): SIGTERM and
// SIGHUP end it with status 0, as SIGINT does.
void markExporting();
bool exporting();

// The temporary file of --save while it is written, which an exit by a
// signal removes.
history::PendingWrite& pendingSave();

// Marks the checks as running while it lives: a SIGINT then ends the run
// at once, without the report ("Interrupted while judging"), instead of
// stopping calls that are over and waiting for checks that may take long.
// Its destructor, finding the end claimed by a SIGINT, waits for the
// process to end.
class JudgingScope {
 public:
  JudgingScope();
  JudgingScope(const JudgingScope&) = delete;
  JudgingScope& operator=(const JudgingScope&) = delete;
  ~JudgingScope();
};

}  // namespace cli
