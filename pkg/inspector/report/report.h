#pragma once
// The reports of a run's Results: a text table grouped by subsystem and
// sorted worst first, one JSON document, the metrics in Prometheus' text
// format or in OpenMetrics, or a monitoring plugin's status lines. All only
// read the Results (the metrics and the plugin also the collection's
// records, RunFacts::data) and ignore write errors on the stream.

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/checker/checker.h"

namespace inspector {

// Every name --format knows; any other prints the table.
inline constexpr std::string_view kFormatTable = "table";
inline constexpr std::string_view kFormatJSON = "json";
inline constexpr std::string_view kFormatPrometheus = "prometheus";
inline constexpr std::string_view kFormatOpenMetrics = "openmetrics";
inline constexpr std::string_view kFormatNagios = "nagios";
inline constexpr std::string_view kKnownFormats[] = {kFormatTable, kFormatJSON, kFormatPrometheus,
                                                     kFormatOpenMetrics, kFormatNagios};

// Which lines of a table --watch marks as changed since its first run
// (pkg/cli/watch.h decides them from the runs' Results; the table draws
// them). Each non-empty line of a table drawn with marks stands in a
// gutter of two columns, "* " when it is marked, else "  ".
struct TableMarks {
  // By index of Results::Checks: the result's line (with --compact, its
  // line under the check's) and its message line.
  std::vector<bool> result_lines, message_lines;
  std::set<std::string> checks;    // --compact: the IDs whose check line is marked
  std::set<std::string> sections;  // the subsystems whose heading and rule are marked
  bool not_shown = false;          // the line of the results --only left out
  bool summary = false;            // the summary line, or "No checks executed."
};

struct ReportOptions {
  // The statuses whose results are listed; empty lists every result. The
  // summary counts every result whatever is listed, and the table says how
  // many results it left out.
  std::vector<Status> only;
  // Table only: the status word of each result in colour (ANSI SGR): FAIL
  // red, WARN yellow, SKIP dim, OK green. Off, the table is plain text.
  bool color = false;
  // Table only: one line per check (its worst status, and the count of
  // results per status when they differ), then a line for each result that
  // is not a pass, with its node and message.
  bool compact = false;
  // JSON only: when not empty, the value of one more top-level member,
  // "changes", written last (history::RenderChangesJSON).
  std::string changes{};
  // JSON only: the run was interrupted, and the nodes whose calls the stop
  // ended; written after the summary as "interrupted": true and
  // "interrupted_nodes", only when set.
  bool interrupted = false;
  std::vector<std::string> interrupted_nodes{};
  // Table only: when set, what it gives for a result (empty for none) ends
  // that result's line (with --compact, its line under the check's), as
  // --watch says since when a result has held its status.
  std::function<std::string(const CheckResult&)> note{};
  // Table only: when set, every line in the gutter of TableMarks; sized
  // to the Results it is drawn with.
  const TableMarks* marks = nullptr;
};

void PrintTable(const Results& results, std::ostream& out, const ReportOptions& options = {});
void PrintJSON(const Results& results, std::ostream& out, const ReportOptions& options = {});

// `text` as a JSON string literal, escaped as the JSON report escapes it.
std::string JSONString(std::string_view text);

// True when `options` lists results of `status`.
bool Listed(const ReportOptions& options, const Status& status);

// Rank of a status in the reports' worst-first order: fail, warn, pass,
// skip, then any other.
inline int StatusRank(std::string_view status) {
  if (status == StatusFail) return 0;
  if (status == StatusWarn) return 1;
  if (status == StatusPass) return 2;
  if (status == StatusSkip) return 3;
  return 4;
}

// The word the reports show for a status: "OK", "FAIL", "WARN", "SKIP";
// "??" for any other.
inline std::string_view StatusWord(std::string_view status) {
  if (status == StatusPass) return "OK";
  if (status == StatusFail) return "FAIL";
  if (status == StatusWarn) return "WARN";
  if (status == StatusSkip) return "SKIP";
  return "??";
}

// Worst first: status rank, then severity descending, then ID bytewise.
inline bool WorseThan(const CheckResult& a, const CheckResult& b) {
  const int ra = StatusRank(a.Status), rb = StatusRank(b.Status);
  if (ra != rb) return ra < rb;
  if (a.Severity != b.Severity) return a.Severity > b.Severity;
  return a.ID < b.ID;  // std::string compares as unsigned bytes
}

// What the metrics and the plugin lines tell beyond the Results, passed in
// so that the reports do not read clocks.
struct RunFacts {
  std::string env;                                 // the --env value
  std::chrono::nanoseconds wall_duration{0};       // the whole run, start to report
  std::size_t nodes_inspected = 0;                 // the nodes collection was asked for
  std::size_t nodes_reached = 0;                   // of them, those a call got through to
  std::chrono::system_clock::time_point finished;  // when the checks were done
  bool interrupted = false;  // a stop cut the run short: velmo_inspect_interrupted 1
  // The collection the results were judged from, read by the metrics'
  // gauges and the plugin's performance data; none without it.
  const ClusterData* data = nullptr;
  // The per-node checks of the run's selection (SelectedNodeChecks): each
  // has a status series on every node of `data`, a skip where it gave no
  // result.
  std::vector<std::string> node_checks{};
  // The levels the checks judged by, for the plugin's performance data
  // (none: the documented ones).
  const Expectations* expectations = nullptr;
};

// The per-node checks of the checkers that run for `subsystems`, with the
// --all-checks ones when `all_checks` (SelectedCheckers), in the order they
// run.
std::vector<std::string> SelectedNodeChecks(const std::vector<std::string>& subsystems,
                                            bool all_checks);

// Status values of velmo_inspect_check_status, ordered by badness so that
// max() and "> 1" rank as an operator would.
inline constexpr int kMetricPass = 0;
inline constexpr int kMetricSkip = 1;
inline constexpr int kMetricWarn = 2;
inline constexpr int kMetricFail = 3;

// WireGuard series per peer (velmo_wireguard_peer_handshake_age_seconds)
// only when the run has at most this many nodes: they grow with the pairs
// of nodes; the per-node aggregates are always written.
inline constexpr std::size_t kMetricsPeerNodeBound = 50;

// The run in Prometheus' text exposition format (0.0.4), as node_exporter's
// textfile collector reads it, serialised by prometheus-cpp: the run's
// time, wall time, node counts and counts by status, after an interrupted
// run velmo_inspect_interrupted 1; one info series per check (name,
// subsystem, check_severity); one status series per check and node (the
// worst of its results there); velmo_inspect_node_up per node; and the
// values the checks read (RQLite indexes, term, sizes, memory and disk
// ratios, unit states, WireGuard aggregates and, up to
// kMetricsPeerNodeBound nodes, per peer). No sample timestamps. Every
// series carries the environment; the node label is the host. Label
// values are valid UTF-8 whatever the nodes sent (MetricLabelText).
void PrintPrometheus(const Results& results, const RunFacts& facts, std::ostream& out);

// The same families as OpenMetrics 1.0 text: each family's TYPE, UNIT and
// HELP, check_info as an info family, and "# EOF" last.
void PrintOpenMetrics(const Results& results, const RunFacts& facts, std::ostream& out);

// Monitoring plugin status codes.
inline constexpr int kPluginOK = 0;
inline constexpr int kPluginWarning = 1;
inline constexpr int kPluginCritical = 2;
inline constexpr int kPluginUnknown = 3;

// The whole plugin output at most, in bytes: Nagios 3 keeps no more.
inline constexpr std::size_t kPluginOutputBytes = 4096;

// The run as a monitoring plugin reports it: a first line with the status
// word, the counts, the worst results (cut short) and performance data,
// then one line per result that is not a pass in the table's order, then,
// when `facts.data` is set, a line "| " with each node's measured values as
// 'label'=value[UOM];warn;crit;min;max. The whole output stays within
// kPluginOutputBytes: the measured values are left out first, from the
// last, and counted in the first line's perfdata as omitted=N; then the
// result lines, the last of them saying how many were left out. Node
// text appears only through escapes, never as "|" or a control character.
// Returns the plugin status: CRITICAL with a failure, WARNING with a
// warning and no failure, UNKNOWN when no check ran, OK otherwise.
int PrintNagios(const Results& results, const RunFacts& facts, std::ostream& out);

}  // namespace inspector
