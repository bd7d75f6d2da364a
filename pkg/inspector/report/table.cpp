// The text table: results grouped by subsystem, worst first, followed by a
// summary line with the counts per status and the check phase's duration;
// with TableMarks, every line in a gutter of change marks.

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
std::vector<Group> groupBySubsystem(const std::vector<const CheckResult*>& sorted) {
  std::vector<Group> groups;
  for (const CheckResult* r : sorted) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.first == r->Subsystem; });
    if (it == groups.end()) {
      groups.emplace_back(r->Subsystem, std::vector<const CheckResult*>{});
      it = std::prev(groups.end());
    }
    it->second.push_back(r);
  }
  return groups;
}

// What a line of the table stands behind: nothing without marks, else its
// gutter.
std::string_view gutter(const ReportOptions& options, bool marked) {
  if (options.marks == nullptr) return "";
  return marked ? "* " : "  ";
}

// The marks of one result's lines (`results` is the table's), unmarked
// without marks.
struct ResultMarks {
  bool line = false, message = false;
};

ResultMarks marksOf(const ReportOptions& options, const Results& results, const CheckResult& r) {
  if (options.marks == nullptr) return {};
  const auto index = static_cast<std::size_t>(&r - results.Checks.data());
  const auto at = [index](const std::vector<bool>& marked) {
    return index < marked.size() && marked[index];
  };
  return {at(options.marks->result_lines), at(options.marks->message_lines)};
}

// What the options' note gives for `r`, "" without one.
std::string noteOf(const ReportOptions& options, const CheckResult& r) {
  return options.note ? options.note(r) : std::string();
}

void appendResult(std::string& buf, const Results& results, const CheckResult& r,
                  const ReportOptions& options) {
  const ResultMarks marks = marksOf(options, results, r);
  const std::string sev = fmt::format("[{}]", String(r.Severity));
  const std::string node = r.Node.empty() ? std::string() : fmt::format(" ({})", shown(r.Node));
  fmt::format_to(std::back_inserter(buf), "{}  {} {:<8} {}{}{}\n", gutter(options, marks.line),
                 statusWord(r.Status, options.color), sev, shown(r.Name), node, noteOf(options, r));
  if (!r.Message.empty()) {
    fmt::format_to(std::back_inserter(buf), "{}    {}\n", gutter(options, marks.message),
                   shown(r.Message));
  }
}

// --compact: one line per check ID (its worst result's status and
// severity, and how many results of each status when they differ), then
// only the results that are not a pass, a line each.
void appendCompact(std::string& buf, const Results& results,
                   const std::vector<const CheckResult*>& members, const ReportOptions& options) {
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
    const bool check_marked = options.marks != nullptr && options.marks->checks.contains(id);
    fmt::format_to(std::back_inserter(buf), "{}  {} {:<8} {}{}\n", gutter(options, check_marked),
                   statusWord(worst.Status, color), fmt::format("[{}]", String(worst.Severity)),
                   shown(worst.Name), counts);
    for (const CheckResult* r : of) {
      if (r->Status == StatusPass) continue;
      const std::string note = noteOf(options, *r);
      const ResultMarks marks = marksOf(options, results, *r);
      const std::string_view mark = gutter(options, marks.line || marks.message);
      if (r->Node.empty()) {
        fmt::format_to(std::back_inserter(buf), "{}    {}{}\n", mark, shown(r->Message), note);
      } else {
        fmt::format_to(std::back_inserter(buf), "{}    {}: {}{}\n", mark, shown(r->Node),
                       shown(r->Message), note);
      }
    }
  }
}

std::string renderTable(const Results& results, const ReportOptions& options) {
  const bool marks = options.marks != nullptr;
  if (results.Checks.empty()) {
    return fmt::format("{}No checks executed.\n", gutter(options, marks && options.marks->summary));
  }

  std::vector<const CheckResult*> sorted;
  for (const CheckResult& r : results.Checks) {
    if (Listed(options, r.Status)) sorted.push_back(&r);
  }
  // Stable: results that tie keep the checks' order, nodes in inventory order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CheckResult* a, const CheckResult* b) { return WorseThan(*a, *b); });

  std::string buf;
  const std::string dashes(kRuleWidth, '-');
  for (const auto& [subsystem, members] : groupBySubsystem(sorted)) {
    const std::string_view mark =
        gutter(options, marks && options.marks->sections.contains(subsystem));
    fmt::format_to(std::back_inserter(buf), "\n{}## {}\n{}{}\n", mark, shown(upperASCII(subsystem)),
                   mark, dashes);
    if (options.compact) {
      appendCompact(buf, results, members, options);
    } else {
      for (const CheckResult* r : members) appendResult(buf, results, *r, options);
    }
  }
  if (!options.only.empty()) {
    const std::size_t left = results.Checks.size() - sorted.size();
    fmt::format_to(std::back_inserter(buf), "\n{}{} {} not shown (--only={})\n",
                   gutter(options, marks && options.marks->not_shown), left,
                   left == 1 ? "result" : "results", fmt::join(options.only, ","));
  }

  const Summary s = results.Summary();
  fmt::format_to(std::back_inserter(buf), "\n{}{}\n", gutter(options, false),
                 std::string(kRuleWidth, '='));
  fmt::format_to(std::back_inserter(buf),
                 "{}Summary: {} passed, {} failed, {} warnings, {} skipped ({:.1f}s)\n",
                 gutter(options, marks && options.marks->summary), s.passed, s.failed, s.warned,
                 s.skipped, platform::Seconds(results.Duration));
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
