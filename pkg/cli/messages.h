#pragma once
// The lines the inspect command writes after its report, on the messages
// stream: "Unreachable:" per node a probe could not reach (with a count of
// the causes before them, and ssh's words under --verbose), "Incomplete:"
// per node with a probe that did not complete, and "Collected but not
// judged:". Each is decided from the collection's records, never from a
// message's text; node text appears only through platform::TerminalSafe.

#include <ostream>
#include <string>
#include <vector>

#include "pkg/inspector/collector/records.h"
#include "pkg/inspector/config/config.h"

namespace cli {

// After the report: one line per node that a probe could not reach, with
// the first such probe and why, in inventory order; with two or more, a
// line before them counts the causes; with --verbose each is followed by
// ssh's whole standard error, escaped, a line each.
void printUnreachable(const std::vector<inspector::Node>& nodes, const inspector::ClusterData& data,
                      bool verbose, std::ostream& err);

// After the "Unreachable:" lines: one line per node with a probe that did
// not complete, in inventory order, with each cut probe's cause and how
// many probes after it were not run.
void printIncomplete(const std::vector<inspector::Node>& nodes, const inspector::ClusterData& data,
                     std::ostream& err);

// Last after the report: one line naming the subsystems that were
// collected on some node and that no checker of the run judged, with the
// way to judge them.
void printUnjudged(const std::vector<std::string>& subsystems, bool all_checks,
                   const inspector::ClusterData& data, std::ostream& err);

}  // namespace cli
