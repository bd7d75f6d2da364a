/*
 * Runs inspections on demand and turns each into metric families. serveExporter sets up what all
 * scrapes share, then hands ServeMetrics a callback that collects, checks, applies mutes and
 * converts the results under the timeout it is given. The callback captures by reference, so it
 * must not be called once serveExporter has returned.
 */
#include "pkg/cli/listen.h"

#include <memory>
#include <mutex>
#include <new>
#include <sstream>

#include "pkg/cli/exporter.h"
#include "pkg/cli/inspect_command.h"
#include "pkg/cli/messages.h"
#include "pkg/cli/run.h"
#include "pkg/cli/signals.h"
#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/expect/expect.h"
#include "pkg/inspector/report/prometheus_families.h"
#include "pkg/inspector/report/report.h"
#include "pkg/platform/deadline.h"
#include "pkg/platform/duration.h"

namespace cli {

// --listen: serves the metrics until a stopping signal, each scrape one
// collection (its deadline the scrape's, no slack: a node that has not
// answered by then is not reached) and the checks, their messages on
// `err`; status 0 however it is stopped.
int serveExporter(const Options& opt, const std::vector<inspector::Node>& environment,
                  const std::vector<inspector::Node>& nodes, bool choosing,
                  const std::vector<std::string>& subsystems, const platform::ProcessSet* processes,
                  std::ostream& err) {
  // Declared out here so that a process set placed in it lives as long as the serving does.
  std::unique_ptr<platform::ProcessSet> own_processes;
  processes = processesOrOwn(processes, own_processes, err);
  if (processes == nullptr) return kExitFailed;
  std::mutex err_mu;
  const Inspection inspect = [&](platform::Duration timeout) {
    const auto start = std::chrono::steady_clock::now();
    inspector::CollectOptions collect;
    collect.processes = processes;
    collect.multiplex = *opt.multiplex;
    collect.connect_timeout_seconds = wholeSeconds(*opt.connect_timeout);
    // "auto" is worked out anew for each scrape; the fallback 0 means no limit.
    collect.fanout = fanoutValue(*opt.fanout).value_or(0);
    collect.probe_limit = inspector::ProbeLimitFor(timeout);
    inspector::ClusterData data =
        inspector::Collect(platform::Deadline::After(timeout), nodes, subsystems, collect);
    // Leaves before any check runs, so a collection cut short by memory never becomes metrics.
    if (data.OutOfMemory) throw std::bad_alloc();
    // With 3 nodes chosen out of 10 this records 3 and 10.
    if (choosing) data.Selection = inspector::NodeSelection{nodes.size(), environment.size()};
    inspector::CheckOptions check_options;
    check_options.all_checks = *opt.all_checks;
    check_options.expectations = opt.expectations;
    inspector::Results results = inspector::RunChecks(data, subsystems, check_options);
    // The date is taken per scrape, so a server running past midnight applies mutes by the new
    // day.
    if (opt.expect_file) expect::ApplyMutes(*opt.expect_file, expect::Today(), results.Checks);
    inspector::RunFacts facts;
    facts.env = *opt.env;
    facts.nodes_inspected = data.Nodes.size();
    for (const auto& [host, node] : data.Nodes) facts.nodes_reached += node.Reached == true ? 1 : 0;
    facts.finished = std::chrono::system_clock::now();
    // Measured on the steady clock, which clock adjustments do not move; `finished` needs the
    // calendar time instead.
    facts.wall_duration = std::chrono::steady_clock::now() - start;
    // Points at this call's local `data`, so `facts` must not outlive it.
    facts.data = &data;
    facts.node_checks = inspector::SelectedNodeChecks(subsystems, *opt.all_checks);
    std::vector<prometheus::MetricFamily> families = inspector::PrometheusFamilies(results, facts);
    // Gathered first and written under the lock in one go, so messages of overlapping scrapes do
    // not mix.
    std::ostringstream messages;
    printUnreachable(nodes, data, *opt.verbose, messages);
    printIncomplete(nodes, data, messages);
    std::lock_guard lock(err_mu);
    err << messages.str();
    err.flush();
    return families;
  };
  markExporting();
  ExporterOptions options{*opt.listen, *opt.env, *opt.timeout, *opt.min_interval};
  // The latest possible time point means the wait has no practical time limit.
  return ServeMetrics(
      options, inspect, [] { waitForStop(std::chrono::steady_clock::time_point::max()); }, err);
}

}  // namespace cli
