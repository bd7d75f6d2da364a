#pragma once
// The progress line of a collection on a terminal: one line on standard
// error, rewritten in place while the nodes are probed, telling how many
// nodes are done out of how many, the seconds elapsed and, after a few
// seconds, the first nodes still waited for. It draws when the collection
// ticks (its loop's clock, on the collecting thread); Stop (or destruction)
// erases the line so that whatever is written next starts on a clean line. The caller uses it only
// when standard error is a terminal, and writes nothing else to that stream while it runs.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/inspector/config/config.h"

namespace cli {

// How long before the line names the nodes still waited for.
inline constexpr std::chrono::seconds kProgressNamesAfter{3};
// How many of them it names at most.
inline constexpr std::size_t kProgressNamesShown = 3;

// The text of the line (no control sequences) after `elapsed`, with `done`
// of the nodes finished, `waiting` naming the ones not yet done in inventory
// order. Cut to `columns` - 1 characters, so that it never wraps.
std::string progressText(std::size_t done, std::size_t total, std::chrono::nanoseconds elapsed,
                         const std::vector<std::string>& waiting, std::size_t columns);

class ProgressLine {
 public:
  // Draws the first line at once. `columns` is the terminal's width (0 when
  // unknown: 80).
  ProgressLine(std::ostream& err, const std::vector<inspector::Node>& nodes, std::size_t columns);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // One node's probes have been read (the node as given to collection).
  void NodeDone(const inspector::Node& node);

  // Redraws the line when its text changed (the seconds, the nodes done).
  void Tick();

  // Stops drawing and erases the line; idempotent.
  void Stop();

 private:
  void draw();

  std::ostream& err_;
  const std::size_t columns_;
  const std::chrono::steady_clock::time_point start_;
  std::vector<std::string> names_;  // display names in inventory order
  std::vector<bool> done_;
  std::size_t done_count_ = 0;
  bool stop_ = false;
  std::string shown_;  // the text on the line now
};

}  // namespace cli
