#pragma once
// --watch: the loop that runs the command again every interval until a
// stopping signal, drawing each run's report (on a terminal a redrawn
// screen with the table's lines that changed since the first run marked
// "* ", else one report after another); WatchMemory, what a run keeps for
// the next: HeldSince, the "(since TIME)" of each result that is not a
// pass, and ChangeMarks, the marks, decided from the runs' Results as
// values (paired by history::MatchResults) and drawn by the table writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/cli/inspect_command.h"
#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/history/history.h"
#include "pkg/inspector/report/report.h"
#include "pkg/platform/duration.h"

namespace cli {

// The time now in whole seconds since the epoch, as runs are timed.
std::int64_t unixNow();

// Since when each result that is not a pass has held its status over the
// runs of a watch: the time of the first run in a row that gave it, matched
// by check, node, element and status; "or earlier" when that is the
// watch's first run.
class HeldSince {
 public:
  // The time of the run about to be made (unix seconds), as its title
  // shows it.
  void Begin(std::int64_t time) { time_ = time; }

  // Takes the results of the run begun last.
  void Next(const std::vector<inspector::CheckResult>& results) {
    const std::int64_t time = time_;
    if (!first_) first_ = time;
    std::map<Key, std::int64_t> now;
    for (const inspector::CheckResult& r : results) {
      if (r.Status == inspector::StatusPass) continue;
      Key key{r.ID, r.Node, r.Element, r.Status};
      const auto held = held_.find(key);
      now.emplace(std::move(key), held == held_.end() ? time : held->second);
    }
    held_ = std::move(now);
  }

  // " (since TIME)" for a result of the last run that is not a pass, else "".
  std::string Note(const inspector::CheckResult& r) const {
    if (r.Status == inspector::StatusPass) return "";
    const auto held = held_.find(Key{r.ID, r.Node, r.Element, r.Status});
    if (held == held_.end()) return "";
    return fmt::format(" (since {}{})", history::FormatTime(held->second),
                       held->second == first_ ? " or earlier" : "");
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<Key, std::int64_t> held_;
  std::optional<std::int64_t> first_;
  std::int64_t time_ = 0;
};

// The change marks of a watch's tables (inspector::TableMarks). A result
// is paired with one of the run before by history::MatchResults (check,
// node, element; then message). Its line is marked when it has no partner
// or its status, severity or name differs from its partner's; its message
// line also when its message differs; each line keeps its partner's mark
// from then on, so what changed since the first run stays marked while it
// is shown. With --compact a check's line is marked when a result it
// lists came, went, changed status, severity or name, or came to be
// listed or left out; a section's heading and rule when the run before
// listed nothing of its subsystem; the line of the results --only left
// out when their count changed; the summary (or "No checks executed.")
// when its counts did, not its duration. Each keeps its mark likewise.
class ChangeMarks {
 public:
  // The marks of `now`'s table, drawn with `options` (its --only),
  // against the run last given; nothing is marked unless `mark` (false
  // for the watch's first run). The result is valid until the next call.
  const inspector::TableMarks& Next(const inspector::Results& now,
                                    const inspector::ReportOptions& options, bool mark);

 private:
  // The run before: its results, their marks, what its table listed.
  std::vector<inspector::CheckResult> before_;
  inspector::TableMarks marks_;
  std::set<std::string> sections_;         // the subsystems it listed
  std::optional<std::size_t> not_shown_;   // the count its --only line gave
  std::optional<std::array<int, 5>> sum_;  // whether it had results, its counts
};

// What a watch keeps of each run for the next, and where the run's table
// stands in its report. A run of a watch (collectAndReport) draws its
// table through PrintTable, not inspector::PrintTable.
class WatchMemory {
 public:
  // The run about to be made, at `time` (unix seconds, as its title shows
  // it); `marking`: its table is drawn with change marks, and `mark` tells
  // whether any line may be marked (not on the first run).
  void Begin(std::int64_t time, bool marking, bool mark) {
    held_.Begin(time);
    marking_ = marking;
    mark_ = mark;
    table_.reset();
  }

  // Writes the table of `results` on `out` as inspector::PrintTable does
  // with `options`, each result that is not a pass with its "(since
  // TIME)" and, when marking, each line in the gutter of its mark.
  void PrintTable(const inspector::Results& results, std::ostream& out,
                  inspector::ReportOptions options);

  // Where the table of the run begun last stands on the stream it was
  // written to, [begin, end) in bytes; none when it drew no table with
  // marks.
  std::optional<std::pair<std::size_t, std::size_t>> Table() const { return table_; }

 private:
  HeldSince held_;
  ChangeMarks marks_;
  bool marking_ = false, mark_ = false;
  std::optional<std::pair<std::size_t, std::size_t>> table_;
};

// One run past the set-up, writing its report to the first stream and its
// messages to the second, its table through `memory` (begun for the run);
// returns its exit status.
using RunOnce =
    std::function<int(std::ostream& report, std::ostream& messages, WatchMemory& memory)>;

// Runs `once` every `interval`, start to start (at once after a run that
// took longer), until a signal: a SIGINT during a run ends the watch after
// that run's partial report, one between runs at once, both with status
// 130; a report that could not be written (a closed pipe) ends it with 1.
// On a terminal each run redraws the screen: a title line, then the
// report in a gutter of two columns, its table's changed lines marked
// (ChangeMarks), then its messages. Elsewhere each report follows the
// last behind one line with the run's number and time.
int watchRuns(platform::Duration interval, const Terminal& term, std::ostream& out,
              std::ostream& err, const RunOnce& once);

}  // namespace cli
