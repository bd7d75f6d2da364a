// The text table: results grouped by subsystem, worst first, followed by a
// summary line with the counts per status and the check phase's duration.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/inspector/report/report.h"
#include "pkg/inspector/report/write.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/terminal_text.h"

namespace inspector {
namespace {

constexpr int kRuleWidth = 70;

// The SGR sequence that colours the status word; empty for unknown statuses.
std::string_view statusColor(std::string_view status) {
  if (status == StatusPass) return "\x1b[32m";  // green
  if (status == StatusFail) return "\x1b[31m";  // red
  if (status == StatusWarn) return "\x1b[33m";  // yellow
  if (status == StatusSkip) return "\x1b[2m";   // dim
  return "";
}

std::string statusWord(std::string_view status, bool color) {
  const std::string_view icon = StatusWord(status);
  const std::string_view sgr = color ? statusColor(status) : std::string_view();
  if (sgr.empty()) return std::string(icon);
  return fmt::format("{}{}\x1b[0m", sgr, icon);
}

std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Every text of a result passes through here before it reaches the table:
// names, nodes and messages come from nodes' answers and must not act on the
// operator's terminal (see platform::TerminalSafe).
std::string shown(std::string_view text) { return platform::TerminalSafe(text); }

using Group = std::pair<std::string, std::vector<const CheckResult*>>;

// Groups keep the sorted order inside and appear in the order in which their
// subsystem first occurs in `sorted`.
std::vector<Group> groupBySubsystem(const std::vector<CheckResult>& sorted) {
  std::vector<Group> groups;
  for (const CheckResult& r : sorted) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.first == r.Subsystem; });
    if (it == groups.end()) {
      groups.emplace_back(r.Subsystem, std::vector<const CheckResult*>{});
      it = std::prev(groups.end());
    }
    it->second.push_back(&r);
  }
  return groups;
}

// What the options' note gives for `r`, "" without one.
std::string noteOf(const ReportOptions& options, const CheckResult& r) {
  return options.note ? options.note(r) : std::string();
}

void appendResult(std::string& buf, const CheckResult& r, bool color, const std::string& note) {
  const std::string sev = fmt::format("[{}]", String(r.Severity));
  const std::string node = r.Node.empty() ? std::string() : fmt::format(" ({})", shown(r.Node));
  fmt::format_to(std::back_inserter(buf), "  {} {:<8} {}{}{}\n", statusWord(r.Status, color), sev,
                 shown(r.Name), node, note);
  if (!r.Message.empty()) fmt::format_to(std::back_inserter(buf), "    {}\n", shown(r.Message));
}

// --compact: one line per check ID (its worst result's status and
// severity, and how many results of each status when they differ), then
// only the results that are not a pass, a line each.
void appendCompact(std::string& buf, const std::vector<const CheckResult*>& members,
                   const ReportOptions& options) {
  const bool color = options.color;
  std::vector<std::string> ids;  // in the sorted order of their worst result
  for (const CheckResult* r : members) {
    if (std::find(ids.begin(), ids.end(), r->ID) == ids.end()) ids.push_back(r->ID);
  }
  for (const std::string& id : ids) {
    std::vector<const CheckResult*> of;
    for (const CheckResult* r : members) {
      if (r->ID == id) of.push_back(r);
    }
    if (of.empty() || of[0] == nullptr) continue;  // never: the ID came from `members`
    const CheckResult& worst = *of[0];
    std::string counts;
    if (of.size() > 1) {
      std::vector<std::string> parts;
      for (std::string_view status : {StatusFail, StatusWarn, StatusPass, StatusSkip}) {
        const auto n = std::count_if(of.begin(), of.end(),
                                     [&](const CheckResult* r) { return r->Status == status; });
        if (n > 0) parts.push_back(fmt::format("{} {}", n, upperASCII(StatusWord(status))));
      }
      counts = fmt::format(" ({})", fmt::join(parts, ", "));
    }
    fmt::format_to(std::back_inserter(buf), "  {} {:<8} {}{}\n", statusWord(worst.Status, color),
                   fmt::format("[{}]", String(worst.Severity)), shown(worst.Name), counts);
    for (const CheckResult* r : of) {
      if (r->Status == StatusPass) continue;
      const std::string note = noteOf(options, *r);
      if (r->Node.empty()) {
        fmt::format_to(std::back_inserter(buf), "    {}{}\n", shown(r->Message), note);
      } else {
        fmt::format_to(std::back_inserter(buf), "    {}: {}{}\n", shown(r->Node), shown(r->Message),
                       note);
      }
    }
  }
}

std::string renderTable(const Results& results, const ReportOptions& options) {
  if (results.Checks.empty()) return "No checks executed.\n";

  std::vector<CheckResult> sorted;
  for (const CheckResult& r : results.Checks) {
    if (Listed(options, r.Status)) sorted.push_back(r);
  }
  // Stable: results that tie keep the checks' order, nodes in inventory order.
  std::stable_sort(sorted.begin(), sorted.end(), WorseThan);

  std::string buf;
  const std::string dashes(kRuleWidth, '-');
  for (const auto& [subsystem, members] : groupBySubsystem(sorted)) {
    fmt::format_to(std::back_inserter(buf), "\n## {}\n{}\n", shown(upperASCII(subsystem)), dashes);
    if (options.compact) {
      appendCompact(buf, members, options);
    } else {
      for (const CheckResult* r : members)
        appendResult(buf, *r, options.color, noteOf(options, *r));
    }
  }
  if (!options.only.empty()) {
    const std::size_t left = results.Checks.size() - sorted.size();
    fmt::format_to(std::back_inserter(buf), "\n{} {} not shown (--only={})\n", left,
                   left == 1 ? "result" : "results", fmt::join(options.only, ","));
  }

  const Summary s = results.Summary();
  fmt::format_to(std::back_inserter(buf), "\n{}\n", std::string(kRuleWidth, '='));
  fmt::format_to(std::back_inserter(buf),
                 "Summary: {} passed, {} failed, {} warnings, {} skipped ({:.1f}s)\n", s.passed,
                 s.failed, s.warned, s.skipped, platform::Seconds(results.Duration));
  return buf;
}

}  // namespace

bool Listed(const ReportOptions& options, const Status& status) {
  return options.only.empty() ||
         std::find(options.only.begin(), options.only.end(), status) != options.only.end();
}

void PrintTable(const Results& results, std::ostream& out, const ReportOptions& options) {
  writeReport(out, renderTable(results, options));
}

}  // namespace inspector
