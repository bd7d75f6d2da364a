#include "pkg/cli/from_records.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/cli/run.h"
#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/history/history.h"
#include "pkg/platform/quote.h"

namespace cli {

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

}  // namespace cli
