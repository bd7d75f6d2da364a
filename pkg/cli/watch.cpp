#include "pkg/cli/watch.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "pkg/cli/signals.h"
#include "pkg/inspector/history/history.h"
#include "pkg/platform/deadline.h"

namespace cli {
namespace {

// Cursor home, then clear the screen.
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

// One line of a report (without its "\n") and what it is matched by from
// run to run: the line itself after the nearest line above it that is
// indented less (a detail's result line, a result's section), so that a
// detail that several results share is matched under its own result. An
// empty line has an empty key. `marked`: shown behind "* ".
struct ReportLine {
  std::string text;
  std::string key;
  bool marked = false;
};

// What the next run's marks need of a line: its key and whether it was
// marked.
struct KeptLine {
  std::string key;
  bool marked = false;
};

std::vector<ReportLine> reportLines(std::string_view report) {
  std::vector<ReportLine> lines;
  std::vector<std::pair<std::size_t, std::string_view>> above;  // indent, line: each indented more
  while (!report.empty()) {
    const std::size_t end = report.find('\n');
    const std::string_view line = report.substr(0, end);
    report.remove_prefix(end == std::string_view::npos ? report.size() : end + 1);
    ReportLine& l = lines.emplace_back(ReportLine{std::string(line), ""});
    if (line.empty()) continue;
    const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    while (!above.empty() && above.back().first >= indent) above.pop_back();
    if (!above.empty()) l.key.append(above.back().second).push_back('\n');
    l.key.append(line);
    above.emplace_back(indent, line);
  }
  return lines;
}

// `now` as the terminal shows it: each line behind a gutter of "* " when it
// is marked, else "  "; empty lines stay empty. A line is marked when it
// changed since the run whose lines are `before`, and keeps the mark of
// the line it matches there until it changes again. A line counts as
// changed when `before` has no copy of its key left to match (copies are
// matched in order), so one that appears once more than before is marked
// once. Nothing is marked without `mark` (the first run).
std::string markChanges(const std::vector<KeptLine>& before, std::vector<ReportLine>& now,
                        bool mark) {
  std::unordered_map<std::string_view, std::vector<bool>> left;  // each copy's mark, last first
  for (auto it = before.rbegin(); it != before.rend(); ++it) left[it->key].push_back(it->marked);
  std::string text;
  for (ReportLine& line : now) {
    if (!line.text.empty()) {
      auto it = left.find(line.key);
      if (it != left.end() && !it->second.empty()) {
        line.marked = it->second.back();
        it->second.pop_back();
      } else {
        line.marked = mark;
      }
      text += line.marked ? "* " : "  ";
      text += line.text;
    }
    text += '\n';
  }
  return text;
}

}  // namespace

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs `once` every `interval`, start to start (at once after a run that
// took longer), until a signal: a SIGINT during a run ends the watch after
// that run's partial report, one between runs at once, both with status
// 130; a report that could not be written (a closed pipe) ends it with 1.
// On a terminal each run redraws the screen: a title line, then the
// report with its changed lines marked (the keys and marks of the
// previous run's lines are kept for the next run's marks), then its
// messages. Elsewhere each report follows the last behind one line with
// the run's number and time.
int watchRuns(platform::Duration interval, const Terminal& term, std::ostream& out,
              std::ostream& err, const RunOnce& once) {
  std::vector<KeptLine> previous;  // the last run's lines, for the marks
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t number = 1;; ++number) {
    const std::int64_t begun = unixNow();
    const std::string time = history::FormatTime(begun);
    int status = kExitOK;
    if (term.out) {
      std::ostringstream report, messages;
      status = once(report, messages, begun);
      std::vector<ReportLine> lines = reportLines(report.str());
      std::string screen(kClearScreen);
      fmt::format_to(std::back_inserter(screen), "Run {} at {}, every {}", number, time,
                     platform::FormatDuration(interval));
      if (number > 1) screen += "; * marks lines changed since run 1";
      screen += "\n\n";
      screen += markChanges(previous, lines, number > 1);
      out << screen;
      out.flush();
      if (!out.good()) return kExitFailed;
      err << messages.str();
      err.flush();
      previous.clear();
      for (ReportLine& line : lines) {
        if (!line.key.empty()) previous.push_back({std::move(line.key), line.marked});
      }
    } else {
      out << fmt::format("--- Run {} at {} ---\n", number, time);
      status = once(out, err, begun);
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
