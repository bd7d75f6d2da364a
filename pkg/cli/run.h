#pragma once
// One run of the inspect command past its set-up (collectAndReport): the
// headline, collection (or, --from, the records' data), the checks, the
// report in its format, the lines after it, --save, and the run's exit
// status; with the steps the set-up shares with it: choosing the nodes
// (--hosts, --exclude, --shard), reading --since and checking --save's
// file before any node is called, and the set of processes to run in.

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/cli/inspect_command.h"
#include "pkg/cli/inspect_flags.h"
#include "pkg/cli/watch.h"
#include "pkg/inspector/config/config.h"
#include "pkg/inspector/history/history.h"
#include "pkg/platform/process.h"

namespace cli {

// The environment a run belongs to, for its record and headline.
struct RunScope {
  std::size_t environment_nodes = 0;
  std::string environment_digest;
  const history::Merged* from = nullptr;  // --from: the records judged instead of calling nodes
};

int collectAndReport(const Options& opt, const RunScope& scope,
                     const std::vector<inspector::Node>& nodes, bool choosing,
                     const std::vector<std::string>& subsystems,
                     const std::optional<history::Record>& earlier, const Terminal& term,
                     const platform::ProcessSet* processes,
                     std::chrono::steady_clock::time_point run_start, std::optional<int>& plugin,
                     std::ostream& out, std::ostream& err, std::ostream& progress_err,
                     WatchMemory* watch = nullptr);

// The nodes of `environment` that --hosts, --exclude and --shard keep, in
// `nodes`; an exit status when --hosts and --exclude leave none (a shard
// may hold none).
std::optional<int> chooseNodes(const Options& opt, const std::vector<inspector::Node>& environment,
                               std::vector<inspector::Node>& nodes, std::ostream& err);

// Reads --since and checks --save's file, before any node is called: a
// file that cannot serve ends the run here, not after the report. An exit
// status when one cannot.
std::optional<int> readSinceAndCheckSave(const Options& opt,
                                         std::optional<history::Record>& earlier,
                                         std::ostream& err);

// `processes`, or else a set started for the caller and kept in `own`;
// null after an error line on `err` when none could start.
const platform::ProcessSet* processesOrOwn(const platform::ProcessSet* processes,
                                           std::unique_ptr<platform::ProcessSet>& own,
                                           std::ostream& err);

}  // namespace cli
