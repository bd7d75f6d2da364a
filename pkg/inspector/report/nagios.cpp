// The monitoring plugin report: the status line that Nagios-style monitors
// show and graph ("TEXT | PERFDATA"), then the long text, a line for each
// result that is not a pass. The monitor splits every line at its first
// "|", so none of the text may hold one.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
      const std::size_t room = kPluginSummaryBytes - std::min(kPluginSummaryBytes, text.size() + more.size());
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
  const std::int64_t ms = std::max<std::int64_t>(0, std::chrono::floor<std::chrono::milliseconds>(d).count());
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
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

  std::string buf = fmt::format("VELMO INSPECT {} - {}", pluginWord(status), summaryText(head, worst));
  fmt::format_to(std::back_inserter(buf),
                 " | passed={} failed={} warned={} skipped={} duration={} nodes={} reached={}\n",
                 s.passed, s.failed, s.warned, s.skipped, pluginSeconds(facts.wall_duration),
                 facts.nodes_inspected, facts.nodes_reached);
  for (const CheckResult* r : ordered) {
    if (r->Status == StatusPass) continue;
    fmt::format_to(std::back_inserter(buf), "{} [{}] {}", StatusWord(r->Status),
                   String(r->Severity), shortForm(*r));
    if (!r->Message.empty()) fmt::format_to(std::back_inserter(buf), ": {}", pluginText(r->Message));
    buf += '\n';
  }
  writeReport(out, buf);
  return status;
}

}  // namespace inspector
