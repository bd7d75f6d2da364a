#pragma once
// --from: the --save records of the given files judged as one run over
// their nodes, without calling any, under the same flags, expectations
// file and report as a run.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/cli/inspect_command.h"
#include "pkg/cli/inspect_flags.h"
#include "pkg/inspector/expect/expect.h"
#include "pkg/platform/flagset.h"

namespace cli {

// --from: the records of the files judged as one run over their nodes,
// without calling any. --env, --subsystem and --all-checks, when not
// given, are the records' own; --hosts, --exclude and --shard choose among
// their nodes.
int judgeRecords(Options opt, const platform::FlagSet& flags, const std::vector<std::string>& files,
                 const std::optional<expect::File>& expect_file, const Terminal& term,
                 std::chrono::steady_clock::time_point run_start, std::optional<int>& plugin,
                 std::ostream& out, std::ostream& err);

}  // namespace cli
