#pragma once
// The reports of a run's Results: a text table grouped by subsystem and
// sorted worst first, one JSON document, the metrics in Prometheus' text
// format, or a monitoring plugin's status lines. All only read the Results
// and ignore write errors on the stream.

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/checker/checker.h"

namespace inspector {

// Every name --format knows; any other prints the table.
inline constexpr std::string_view kFormatTable = "table";
inline constexpr std::string_view kFormatJSON = "json";
inline constexpr std::string_view kFormatOpenMetrics = "openmetrics";
inline constexpr std::string_view kFormatNagios = "nagios";
inline constexpr std::string_view kKnownFormats[] = {kFormatTable, kFormatJSON, kFormatOpenMetrics,
                                                     kFormatNagios};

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
};

// Status values of velmo_inspect_check_status.
inline constexpr int kMetricPass = 0;
inline constexpr int kMetricWarn = 1;
inline constexpr int kMetricFail = 2;
inline constexpr int kMetricSkip = 3;

// The run in Prometheus' text exposition format (0.0.4), as node_exporter's
// textfile collector reads it: one series per result, one per check with
// its name, subsystem and severity, the counts by status, the node counts,
// the run's wall time and the time it finished, and after an interrupted
// run velmo_inspect_interrupted 1; no sample timestamps. Every
// series carries the environment, so that files of several environments
// can stand side by side. Label values are valid UTF-8 whatever the nodes
// sent; results that would still share a label set get "#2", "#3", ...
// appended to their element in list order.
void PrintOpenMetrics(const Results& results, const RunFacts& facts, std::ostream& out);

// Monitoring plugin status codes.
inline constexpr int kPluginOK = 0;
inline constexpr int kPluginWarning = 1;
inline constexpr int kPluginCritical = 2;
inline constexpr int kPluginUnknown = 3;

// The run as a monitoring plugin reports it: a first line with the status
// word, the counts, the worst results (cut short) and performance data,
// then one line per result that is not a pass in the table's order. Node
// text appears only through escapes, never as "|" or a control character.
// Returns the plugin status: CRITICAL with a failure, WARNING with a
// warning and no failure, UNKNOWN when no check ran, OK otherwise.
int PrintNagios(const Results& results, const RunFacts& facts, std::ostream& out);

}  // namespace inspector
