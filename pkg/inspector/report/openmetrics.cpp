// The metrics report: Prometheus' text exposition format, version 0.0.4,
// for node_exporter's textfile collector. Every family has its HELP and TYPE
// lines and all its samples together; no sample carries a timestamp, which
// that collector refuses.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/inspector/report/report.h"
#include "pkg/inspector/report/write.h"
#include "pkg/platform/terminal_text.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

constexpr std::string_view kReplacementUTF8 = "\xef\xbf\xbd";  // U+FFFD

// Appends `text` as the inside of a label value: backslash, double quote
// and line feed escaped as the format requires, every byte that does not
// start a valid UTF-8 sequence replaced by U+FFFD, and the other characters
// a terminal would act on (controls, C1, bidirectional overrides) written as
// the table shows them ("\x1b", "\u202e"): the format has no escape for
// them, and the file stays safe to show on a terminal.
void appendLabelValue(std::string& buf, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::string_view escape = c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : "";
    if (!escape.empty()) {
      buf += escape;
      ++i;
      continue;
    }
    const platform::DecodedRune d = platform::DecodeRune(text.substr(i));
    if (d.rune == platform::kRuneError && d.width == 1) {
      buf += kReplacementUTF8;
    } else if (platform::IsTerminalControl(d.rune)) {
      // The visible escape begins with a backslash, itself escaped here.
      buf += '\\';
      platform::AppendTerminalSafe(buf, text.substr(i, d.width));
    } else {
      buf.append(text.substr(i, d.width));
    }
    i += d.width;
  }
}

using Label = std::pair<std::string_view, std::string_view>;

// `name{k="v",...} value` and a line feed.
void appendSample(std::string& buf, std::string_view name, std::initializer_list<Label> labels,
                  std::string_view value) {
  buf += name;
  buf += '{';
  bool first = true;
  for (const auto& [key, text] : labels) {
    if (!first) buf += ',';
    first = false;
    buf += key;
    buf += "=\"";
    appendLabelValue(buf, text);
    buf += '"';
  }
  buf += "} ";
  buf += value;
  buf += '\n';
}

void appendFamily(std::string& buf, std::string_view name, std::string_view help) {
  fmt::format_to(std::back_inserter(buf), "# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
}

// Seconds with three decimals, rounded down to the millisecond (never
// below zero).
std::string metricSeconds(std::chrono::nanoseconds d) {
  const std::int64_t ms = std::max<std::int64_t>(0, std::chrono::floor<std::chrono::milliseconds>(d).count());
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

int metricStatus(std::string_view status) {
  if (status == StatusPass) return kMetricPass;
  if (status == StatusWarn) return kMetricWarn;
  if (status == StatusFail) return kMetricFail;
  if (status == StatusSkip) return kMetricSkip;
  return kMetricSkip + 1;  // a status no check gives
}

std::string lowerSeverity(Severity sev) {
  std::string out(String(sev));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The label set of a result's series as written (escaped), to find results
// that would share one.
std::string labelKey(std::string_view check, std::string_view node, std::string_view element) {
  std::string key;
  for (std::string_view part : {check, node, element}) {
    appendLabelValue(key, part);
    key += '"';  // never in an escaped value unescaped
  }
  return key;
}

// The element label of each result: its Element, unless an earlier result
// already has the same check, node and element once escaped (two node
// texts that differ only in invalid bytes, a node's list that names one
// key twice); then the first of "#2", "#3", ... appended that is still
// free.
std::vector<std::string> uniqueElements(const std::vector<CheckResult>& checks) {
  std::vector<std::string> elements;
  elements.reserve(checks.size());
  std::unordered_set<std::string> taken;
  for (const CheckResult& r : checks) {
    std::string element = r.Element;
    if (!taken.insert(labelKey(r.ID, r.Node, element)).second) {
      for (std::size_t n = 2;; ++n) {
        std::string candidate = fmt::format("{}#{}", r.Element, n);
        if (taken.insert(labelKey(r.ID, r.Node, candidate)).second) {
          element = std::move(candidate);
          break;
        }
      }
    }
    elements.push_back(std::move(element));
  }
  return elements;
}

std::string renderMetrics(const Results& results, const RunFacts& facts) {
  std::string buf;
  const std::string_view env = facts.env;

  constexpr std::string_view timestamp = "velmo_inspect_run_timestamp_seconds";
  appendFamily(buf, timestamp, "Unix time at which the run finished its checks.");
  appendSample(buf, timestamp, {{"env", env}}, metricSeconds(facts.finished.time_since_epoch()));

  constexpr std::string_view duration = "velmo_inspect_run_duration_seconds";
  appendFamily(buf, duration, "Wall time of the whole run, from its start to the report.");
  appendSample(buf, duration, {{"env", env}}, metricSeconds(facts.wall_duration));

  constexpr std::string_view nodes = "velmo_inspect_nodes";
  appendFamily(buf, nodes, "Nodes the run inspected.");
  appendSample(buf, nodes, {{"env", env}}, fmt::to_string(facts.nodes_inspected));

  constexpr std::string_view reached = "velmo_inspect_nodes_reached";
  appendFamily(buf, reached, "Nodes the run inspected that a call got through to over SSH.");
  appendSample(buf, reached, {{"env", env}}, fmt::to_string(facts.nodes_reached));

  if (facts.interrupted) {
    constexpr std::string_view interrupted = "velmo_inspect_interrupted";
    appendFamily(
        buf, interrupted,
        "1 when a stop (SIGINT) cut the run short: the results cover what came before it.");
    appendSample(buf, interrupted, {{"env", env}}, "1");
  }

  const Summary s = results.Summary();
  constexpr std::string_view counts = "velmo_inspect_results";
  appendFamily(buf, counts, "Results of the run by status.");
  for (const auto& [status, n] : {std::pair{StatusPass, s.passed}, std::pair{StatusWarn, s.warned},
                                  std::pair{StatusFail, s.failed}, std::pair{StatusSkip, s.skipped}}) {
    appendSample(buf, counts, {{"env", env}, {"status", status}}, fmt::to_string(n));
  }

  // A family without samples is left out whole. One info series per
  // check, in order of first result, with the severity of its worst result.
  if (results.Checks.empty()) return buf;
  std::vector<const CheckResult*> worst;
  std::unordered_map<std::string_view, std::size_t> at;
  for (const CheckResult& r : results.Checks) {
    const auto [it, added] = at.emplace(r.ID, worst.size());
    if (added) {
      worst.push_back(&r);
      continue;
    }
    const CheckResult& known = *worst[it->second];
    const int rank = StatusRank(r.Status), known_rank = StatusRank(known.Status);
    if (rank < known_rank || (rank == known_rank && r.Severity > known.Severity)) worst[it->second] = &r;
  }
  constexpr std::string_view info = "velmo_inspect_check_info";
  appendFamily(buf, info,
               "Name, subsystem and severity of each check of the run (that of its worst result); always 1.");
  for (const CheckResult* r : worst) {
    const std::string sev = lowerSeverity(r->Severity);
    appendSample(buf, info,
                 {{"env", env}, {"check", r->ID}, {"name", r->Name}, {"subsystem", r->Subsystem},
                  {"severity", sev}},
                 "1");
  }

  constexpr std::string_view status = "velmo_inspect_check_status";
  appendFamily(buf, status, "Status of one result: 0 pass, 1 warn, 2 fail, 3 skip.");
  const std::vector<std::string> elements = uniqueElements(results.Checks);
  for (std::size_t i = 0; i < results.Checks.size(); ++i) {
    const CheckResult& r = results.Checks[i];
    appendSample(buf, status,
                 {{"env", env}, {"check", r.ID}, {"node", r.Node}, {"element", elements[i]}},
                 fmt::to_string(metricStatus(r.Status)));
  }
  return buf;
}

}  // namespace

void PrintOpenMetrics(const Results& results, const RunFacts& facts, std::ostream& out) {
  writeReport(out, renderMetrics(results, facts));
}

}  // namespace inspector
