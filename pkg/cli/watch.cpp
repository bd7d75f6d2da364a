#include "pkg/cli/watch.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/cli/signals.h"
#include "pkg/inspector/history/history.h"
#include "pkg/inspector/report/report.h"
#include "pkg/platform/deadline.h"

namespace cli {
namespace {

// Cursor home, then clear the screen.
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

// `text` as the terminal shows it outside the table: each line behind a
// gutter of two blanks, empty lines empty, each ended by "\n".
void appendGuttered(std::string& screen, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty()) {
      screen += "  ";
      screen += line;
    }
    screen += '\n';
  }
}

// Whether `a` and `b` differ in what a result's own line shows of them
// (the node is part of their pairing).
bool lineDiffers(const inspector::CheckResult& a, const inspector::CheckResult& b) {
  return a.Status != b.Status || a.Severity != b.Severity || a.Name != b.Name;
}

bool marked(const std::vector<bool>& marks, std::size_t index) {
  return index < marks.size() && marks[index];
}

}  // namespace

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const inspector::TableMarks& ChangeMarks::Next(const inspector::Results& now,
                                               const inspector::ReportOptions& options, bool mark) {
  const std::vector<inspector::CheckResult>& checks = now.Checks;
  inspector::TableMarks marks;
  marks.result_lines.assign(checks.size(), false);
  marks.message_lines.assign(checks.size(), false);
  const auto listed = [&options](const inspector::CheckResult& r) {
    return inspector::Listed(options, r.Status);
  };
  std::set<std::string> sections;  // what this run lists
  std::set<std::string> shown;     // the checks it lists
  for (const inspector::CheckResult& r : checks) {
    if (!listed(r)) continue;
    sections.insert(r.Subsystem);
    shown.insert(r.ID);
  }
  const std::optional<std::size_t> not_shown =
      options.only.empty() || checks.empty()
          ? std::nullopt
          : std::optional<std::size_t>(checks.size() - static_cast<std::size_t>(std::count_if(
                                                           checks.begin(), checks.end(), listed)));
  const inspector::Summary s = now.Summary();
  const std::array<int, 5> sum{checks.empty() ? 0 : 1, s.passed, s.failed, s.warned, s.skipped};
  if (mark) {
    const std::vector<std::optional<std::size_t>> partner = history::MatchResults(before_, checks);
    std::vector<bool> paired(before_.size(), false);
    std::set<std::string> recounted;  // the checks whose listed results changed
    for (std::size_t i = 0; i < checks.size(); ++i) {
      const inspector::CheckResult& r = checks[i];
      if (!partner[i]) {
        marks.result_lines[i] = marks.message_lines[i] = true;
        if (listed(r)) recounted.insert(r.ID);
        continue;
      }
      const std::size_t j = *partner[i];
      const inspector::CheckResult& was = before_[j];
      paired[j] = true;
      const bool line = lineDiffers(was, r);
      marks.result_lines[i] = line || marked(marks_.result_lines, j);
      marks.message_lines[i] = line || was.Message != r.Message || marked(marks_.message_lines, j);
      // The check's line counts what it lists: a change of a result listed
      // before or now changes it.
      if (line && (listed(r) || listed(was))) recounted.insert(r.ID);
    }
    for (std::size_t j = 0; j < before_.size(); ++j) {
      if (!paired[j] && listed(before_[j])) recounted.insert(before_[j].ID);
    }
    for (const std::string& id : shown) {
      if (recounted.contains(id) || marks_.checks.contains(id)) marks.checks.insert(id);
    }
    for (const std::string& subsystem : sections) {
      if (!sections_.contains(subsystem) || marks_.sections.contains(subsystem)) {
        marks.sections.insert(subsystem);
      }
    }
    marks.not_shown = not_shown && (not_shown != not_shown_ || marks_.not_shown);
    marks.summary = sum != sum_ || marks_.summary;
  }
  before_ = checks;
  marks_ = std::move(marks);
  sections_ = std::move(sections);
  not_shown_ = not_shown;
  sum_ = sum;
  return marks_;
}

void WatchMemory::PrintTable(const inspector::Results& results, std::ostream& out,
                             inspector::ReportOptions options) {
  held_.Next(results.Checks);
  options.note = [this](const inspector::CheckResult& r) { return held_.Note(r); };
  if (!marking_) {
    inspector::PrintTable(results, out, options);
    return;
  }
  options.marks = &marks_.Next(results, options, mark_);
  const std::streamoff begin = out.tellp();
  inspector::PrintTable(results, out, options);
  const std::streamoff end = out.tellp();
  if (begin >= 0 && end >= begin) {
    table_.emplace(static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
  }
}

// Runs `once` every `interval`, start to start (at once after a run that
// took longer), until a signal: a SIGINT during a run ends the watch after
// that run's partial report, one between runs at once, both with status
// 130; a report that could not be written (a closed pipe) ends it with 1.
// On a terminal each run redraws the screen: a title line, then the
// report in a gutter of two columns, its table's changed lines marked
// (ChangeMarks), then its messages. Elsewhere each report follows the
// last behind one line with the run's number and time.
int watchRuns(platform::Duration interval, const Terminal& term, std::ostream& out,
              std::ostream& err, const RunOnce& once) {
  WatchMemory memory;  // the last run's results, for the marks and the notes
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t number = 1;; ++number) {
    const std::int64_t begun = unixNow();
    const std::string time = history::FormatTime(begun);
    memory.Begin(begun, term.out, number > 1);
    int status = kExitOK;
    if (term.out) {
      std::ostringstream report, messages;
      status = once(report, messages, memory);
      const std::string text = report.str();
      std::string screen(kClearScreen);
      fmt::format_to(std::back_inserter(screen), "Run {} at {}, every {}", number, time,
                     platform::FormatDuration(interval));
      if (number > 1) screen += "; * marks lines changed since run 1";
      screen += "\n\n";
      // The table comes with its gutter; the lines around it get one.
      const auto table = memory.Table();
      if (table && table->second <= text.size()) {
        const std::string_view all(text);
        appendGuttered(screen, all.substr(0, table->first));
        screen += all.substr(table->first, table->second - table->first);
        appendGuttered(screen, all.substr(table->second));
      } else {
        appendGuttered(screen, text);
      }
      out << screen;
      out.flush();
      if (!out.good()) return kExitFailed;
      err << messages.str();
      err.flush();
    } else {
      out << fmt::format("--- Run {} at {} ---\n", number, time);
      status = once(out, err, memory);
      if (!out.good()) return kExitFailed;
    }
    // Saturating: no interval overflows the clock.
    start = std::max(std::chrono::steady_clock::time_point(
                         platform::SaturatingAdd(start.time_since_epoch(), interval)),
                     std::chrono::steady_clock::now());
    if (status == kExitInterrupted || waitForStop(start)) {
      parkIfStopping();
      return kExitInterrupted;
    }
  }
}

}  // namespace cli
