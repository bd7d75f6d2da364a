// The monitoring plugin report: the status line that Nagios-style monitors
// show and graph ("TEXT | PERFDATA"), then the long text, a line for each
// result that is not a pass, then the measured values as more performance
// data (Nagios reads everything after the long text's first "|" as such).
// The monitor splits every line at its first "|", so none of the text may
// hold one. Nagios 3 keeps 4 KiB of a plugin's output: the measured values
// go first when it is longer, then result lines.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/inspector/report/metrics.h"
#include "pkg/inspector/report/report.h"
#include "pkg/inspector/report/write.h"
#include "pkg/platform/terminal_text.h"

namespace inspector {
namespace {

// The first line's text between the status word and the performance data,
// at most: monitors show it in one table cell and in notifications.
constexpr std::size_t kPluginSummaryBytes = 200;

std::string_view pluginWord(int status) {
  switch (status) {
    case kPluginOK:
      return "OK";
    case kPluginWarning:
      return "WARNING";
    case kPluginCritical:
      return "CRITICAL";
    default:
      return "UNKNOWN";
  }
}

// Text for a plugin line: controls and invalid bytes as the table shows
// them, and "|", which would start performance data, as "\x7c".
std::string pluginText(std::string_view text) {
  std::string out;
  for (char c : platform::TerminalSafe(text)) {
    if (c == '|') {
      out += "\\x7c";
    } else {
      out += c;
    }
  }
  return out;
}

// "rqlite.responsive on ubuntu@192.0.2.12", or the identifier alone for a
// cluster-wide result.
std::string shortForm(const CheckResult& r) {
  if (r.Node.empty()) return pluginText(r.ID);
  return fmt::format("{} on {}", pluginText(r.ID), pluginText(r.Node));
}

// The table's order: worst first (status, severity, identifier; ties in
// list order), grouped by subsystem, the groups in order of their worst.
std::vector<const CheckResult*> tableOrder(const std::vector<CheckResult>& checks) {
  std::vector<const CheckResult*> sorted;
  for (const CheckResult& r : checks) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CheckResult* a, const CheckResult* b) { return WorseThan(*a, *b); });
  std::vector<std::string_view> subsystems;
  for (const CheckResult* r : sorted) {
    if (std::find(subsystems.begin(), subsystems.end(), r->Subsystem) == subsystems.end()) {
      subsystems.push_back(r->Subsystem);
    }
  }
  std::vector<const CheckResult*> out;
  for (std::string_view subsystem : subsystems) {
    for (const CheckResult* r : sorted) {
      if (r->Subsystem == subsystem) out.push_back(r);
    }
  }
  return out;
}

// `text` cut to at most `limit` bytes at a character boundary.
std::string_view cutAt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// `head` then ": " and as many of `items` as fit in kPluginSummaryBytes,
// comma-separated; when not all fit, the list ends with "..." (a first
// item too long for the line is itself cut).
std::string summaryText(const std::string& head, const std::vector<std::string>& items) {
  std::string text = head;
  if (items.empty()) return text;
  text += ": ";
  constexpr std::string_view more = "...";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string_view sep = i == 0 ? "" : ", ";
    const bool last = i + 1 == items.size();
    // Room for this item, and for ", ..." after it unless it is the last.
    const std::size_t need = sep.size() + items[i].size() + (last ? 0 : 2 + more.size());
    if (text.size() + need <= kPluginSummaryBytes) {
      text += sep;
      text += items[i];
      continue;
    }
    if (i == 0) {
      const std::size_t room =
          kPluginSummaryBytes - std::min(kPluginSummaryBytes, text.size() + more.size());
      text += cutAt(items[i], room);
    } else {
      text += ", ";
    }
    text += more;
    break;
  }
  return text;
}

std::string plural(int n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Seconds with three decimals, rounded down to the millisecond.
std::string pluginSeconds(std::chrono::nanoseconds d) {
  const std::int64_t ms =
      std::max<std::int64_t>(0, std::chrono::floor<std::chrono::milliseconds>(d).count());
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

// A measured value as performance data: the metrics family it is read
// from, the label's suffix, the unit of measurement, the factor from the
// family's base unit, and the checks' thresholds in the plugins' range
// syntax ("N": alert above N), empty where the check has none or one that
// depends on the node.
struct PerfValue {
  std::string_view family;
  std::string_view label;
  std::string_view uom;
  double scale;
  std::string_view warn, crit, min, max;
};

// The thresholds of system.memory, system.disk (percent),
// rqlite.commit_applied_gap, rqlite.fsm_pending, rqlite.goroutines and
// rqlite.memory (MiB) are the levels the checks judge by (levelsOf);
// wireguard.handshake fails past 300 s.
constexpr PerfValue kPerfValues[] = {
    {"velmo_node_memory_used_ratio", "memory", "%", 100, "", "", "0", "100"},
    {"velmo_node_disk_used_ratio", "disk", "%", 100, "", "", "0", "100"},
    {"velmo_rqlite_commit_applied_gap", "rqlite gap", "", 1, "", "", "0", ""},
    {"velmo_rqlite_fsm_pending", "rqlite fsm_pending", "", 1, "", "", "0", ""},
    {"velmo_rqlite_last_contact_seconds", "rqlite last_contact", "s", 1, "", "", "0", ""},
    {"velmo_rqlite_goroutines", "rqlite goroutines", "", 1, "", "", "0", ""},
    {"velmo_rqlite_heap_bytes", "rqlite heap", "MB", 1.0 / 1048576, "", "", "0", ""},
    {"velmo_rqlite_db_size_bytes", "rqlite db_size", "B", 1, "", "", "0", ""},
    {"velmo_rqlite_term", "rqlite term", "c", 1, "", "", "0", ""},
    {"velmo_rqlite_commit_index", "rqlite commit_index", "c", 1, "", "", "0", ""},
    {"velmo_rqlite_applied_index", "rqlite applied_index", "c", 1, "", "", "0", ""},
    {"velmo_wireguard_peers_stale", "wg stale_peers", "", 1, "", "0", "0", ""},
    {"velmo_wireguard_handshake_oldest_age_seconds", "wg oldest_handshake", "s", 1, "", "300", "0",
     ""},
};

// The warn and crit ranges of `family` from the levels the checks judge by
// ("N" alerts above N, so a level a check applies from N on is N - 1), or
// the table's own.
std::pair<std::string, std::string> levelsOf(const PerfValue& v, const Thresholds& t) {
  const auto above = [](const Levels& l) {
    return std::pair{fmt::format("{}", l.warn), fmt::format("{}", l.fail)};
  };
  const auto from = [](const Levels& l) {
    return std::pair{fmt::format("{}", l.warn > 0 ? l.warn - 1 : 0),
                     fmt::format("{}", l.fail > 0 ? l.fail - 1 : 0)};
  };
  if (v.family == "velmo_node_memory_used_ratio") return above(t.memory_percent);
  if (v.family == "velmo_node_disk_used_ratio") return above(t.disk_percent);
  if (v.family == "velmo_rqlite_commit_applied_gap") return above(t.commit_applied_gap);
  if (v.family == "velmo_rqlite_fsm_pending") return above(t.fsm_pending);
  if (v.family == "velmo_rqlite_goroutines") return from(t.goroutines);
  if (v.family == "velmo_rqlite_heap_bytes") return from(t.heap_mb);
  return {std::string(v.warn), std::string(v.crit)};
}

// A value as performance data shows it: whole numbers without a fraction,
// others to three decimals at most, "U" (undetermined) for one that is not
// finite (no handshake yet).
std::string perfNumber(double value) {
  if (!std::isfinite(value)) return "U";
  const double rounded = std::round(value * 1000) / 1000;
  if (rounded == std::floor(rounded) && std::fabs(rounded) < 9e15) {
    return fmt::format("{}", static_cast<std::int64_t>(rounded));
  }
  return fmt::format("{}", rounded);
}

// A performance label: quoted, the quote doubled as the guidelines want,
// "=" written as "\x3d", and the plugin line's escapes.
std::string perfLabel(std::string_view node, std::string_view what) {
  std::string out = "'";
  for (char c : pluginText(node)) {
    if (c == '\'') {
      out += "''";
    } else if (c == '=') {
      out += "\\x3d";
    } else {
      out += c;
    }
  }
  fmt::format_to(std::back_inserter(out), " {}'", what);
  return out;
}

// Each node's measured values, one list per node in inventory order.
std::vector<std::vector<std::string>> nodePerfData(const Results& results, const RunFacts& facts) {
  std::vector<std::vector<std::string>> out;
  if (facts.data == nullptr) return out;
  const std::vector<MetricFamily> families = BuildMetrics(results, facts);
  std::vector<std::string> hosts;
  std::unordered_map<std::string, std::size_t> at;
  for (const MetricFamily& f : families) {
    if (f.name != "velmo_inspect_node_up") continue;
    for (const MetricSample& sample : f.samples) {
      for (const auto& [key, text] : sample.labels) {
        if (key == "node" && at.emplace(text, hosts.size()).second) hosts.push_back(text);
      }
    }
  }
  out.resize(hosts.size());
  const Thresholds& levels =
      facts.expectations != nullptr ? facts.expectations->Thresholds : kNoExpectations.Thresholds;
  for (const PerfValue& v : kPerfValues) {
    const auto [warn, crit] = levelsOf(v, levels);
    const auto family = std::find_if(families.begin(), families.end(),
                                     [&](const MetricFamily& f) { return f.name == v.family; });
    if (family == families.end()) continue;
    for (const MetricSample& sample : family->samples) {
      std::string_view node;
      for (const auto& [key, text] : sample.labels) {
        if (key == "node") node = text;
      }
      const auto it = at.find(std::string(node));
      if (it == at.end()) continue;
      const std::string value = perfNumber(sample.value * v.scale);
      out[it->second].push_back(fmt::format("{}={}{};{};{};{};{}", perfLabel(node, v.label), value,
                                            value == "U" ? "" : v.uom, warn, crit, v.min, v.max));
    }
  }
  return out;
}

}  // namespace

int PrintNagios(const Results& results, const RunFacts& facts, std::ostream& out) {
  const Summary s = results.Summary();
  int status = kPluginOK;
  if (s.failed > 0) {
    status = kPluginCritical;
  } else if (s.warned > 0) {
    status = kPluginWarning;
  } else if (results.Checks.empty()) {
    status = kPluginUnknown;
  }

  const std::vector<const CheckResult*> ordered = tableOrder(results.Checks);
  std::string head;
  std::vector<std::string> worst;  // the results that decide the status
  const auto collect = [&](std::string_view of) {
    for (const CheckResult* r : ordered) {
      if (r->Status == of) worst.push_back(shortForm(*r));
    }
  };
  switch (status) {
    case kPluginCritical:
      head = fmt::format("{} failed", s.failed);
      if (s.warned > 0) head += ", " + plural(s.warned, "warning", "warnings");
      collect(StatusFail);
      break;
    case kPluginWarning:
      head = plural(s.warned, "warning", "warnings");
      collect(StatusWarn);
      break;
    case kPluginOK:
      head = fmt::format("{} passed", s.passed);
      if (s.skipped > 0) head += fmt::format(", {} skipped", s.skipped);
      break;
    default:
      head = "no checks executed";
      break;
  }

  std::string first =
      fmt::format("VELMO INSPECT {} - {}", pluginWord(status), summaryText(head, worst));
  fmt::format_to(std::back_inserter(first),
                 " | passed={} failed={} warned={} skipped={} duration={} nodes={} reached={}",
                 s.passed, s.failed, s.warned, s.skipped, pluginSeconds(facts.wall_duration),
                 facts.nodes_inspected, facts.nodes_reached);
  std::vector<std::string> detail;
  std::size_t detail_bytes = 0;
  for (const CheckResult* r : ordered) {
    if (r->Status == StatusPass) continue;
    std::string line =
        fmt::format("{} [{}] {}", StatusWord(r->Status), String(r->Severity), shortForm(*r));
    if (!r->Message.empty())
      fmt::format_to(std::back_inserter(line), ": {}", pluginText(r->Message));
    line += '\n';
    detail_bytes += line.size();
    detail.push_back(std::move(line));
  }

  // The measured values, as many as fit from the first: a line per node,
  // the first opened by "| ". Room is kept for " omitted=N" on the first
  // line, which counts those left out.
  const std::vector<std::vector<std::string>> perf = nodePerfData(results, facts);
  std::size_t perf_items = 0;
  for (const auto& items : perf) perf_items += items.size();
  const std::size_t tag_room = perf_items == 0 ? 0 : fmt::format(" omitted={}", perf_items).size();
  const std::size_t fixed = first.size() + 1 + detail_bytes + tag_room;
  std::string perf_text;
  std::size_t kept = 0;
  if (fixed < kPluginOutputBytes) {
    const std::size_t budget = kPluginOutputBytes - fixed;
    std::size_t used = 0;
    bool full = false;
    for (const auto& items : perf) {
      std::string line;
      for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string_view sep = i > 0 ? " " : kept == 0 ? "| " : "";
        const std::size_t cost =
            sep.size() + items[i].size() + (i == 0 ? 1 : 0);  // 1: its line feed
        if (used + cost > budget) {
          full = true;
          break;
        }
        used += cost;
        line += sep;
        line += items[i];
        ++kept;
      }
      if (!line.empty()) perf_text += line + "\n";
      if (full) break;
    }
  }
  if (kept < perf_items)
    fmt::format_to(std::back_inserter(first), " omitted={}", perf_items - kept);
  first += '\n';

  // Then the result lines, when even those do not fit: as many as fit with
  // a last one that counts the rest.
  std::string buf = first;
  std::size_t room =
      kPluginOutputBytes - std::min(kPluginOutputBytes, buf.size() + perf_text.size());
  if (detail_bytes <= room) {
    for (const std::string& line : detail) buf += line;
  } else {
    const auto more = [&](std::size_t n) {
      return fmt::format("... and {} more results not listed\n", n);
    };
    for (std::size_t i = 0; i < detail.size(); ++i) {
      if (detail[i].size() + more(detail.size() - i - 1).size() > room) {
        if (more(detail.size() - i).size() <= room) buf += more(detail.size() - i);
        break;
      }
      buf += detail[i];
      room -= detail[i].size();
    }
  }
  buf += perf_text;
  writeReport(out, buf);
  return status;
}

}  // namespace inspector
