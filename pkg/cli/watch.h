#pragma once
// --watch: the loop that runs the command again every interval until a
// stopping signal, drawing each run's report (on a terminal a redrawn
// screen with the lines changed since the run before marked "* ", else
// one report after another), and HeldSince, the "(since TIME)" of each
// result that is not a pass.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "pkg/cli/inspect_command.h"
#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/history/history.h"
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

// One run past the set-up, begun at `time` (unix seconds), writing its
// report to the first stream and its messages to the second; returns its
// exit status.
using RunOnce = std::function<int(std::ostream& report, std::ostream& messages, std::int64_t time)>;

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
              std::ostream& err, const RunOnce& once);

}  // namespace cli
