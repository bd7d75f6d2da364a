#pragma once
// --listen: the inspect command as a metrics exporter, one inspection per
// scrape served through ServeMetrics (pkg/cli/exporter.h) until a
// stopping signal.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/cli/inspect_flags.h"
#include "pkg/inspector/config/config.h"
#include "pkg/platform/process.h"

namespace cli {

// --listen: serves the metrics until a stopping signal, each scrape one
// collection (its deadline the scrape's, no slack: a node that has not
// answered by then is not reached) and the checks, their messages on
// `err`; status 0 however it is stopped.
int serveExporter(const Options& opt, const std::vector<inspector::Node>& environment,
                  const std::vector<inspector::Node>& nodes, bool choosing,
                  const std::vector<std::string>& subsystems, const platform::ProcessSet* processes,
                  std::ostream& err);

}  // namespace cli
