#pragma once
// The progress line of a collection on a terminal: one line on standard
// error, rewritten in place while the nodes are probed, telling how many
// nodes are done out of how many, the seconds elapsed and, after a few
// seconds, the first nodes still waited for. It owns a drawing thread; Stop
// (or destruction) erases the line so that whatever is written next starts
// on a clean line. The caller uses it only when standard error is a
// terminal, and writes nothing else to that stream while it runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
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

  // One node's task has ended (the node as given to collection). Safe from
  // many threads at once.
  void NodeDone(const inspector::Node& node);

  // Stops drawing and erases the line; idempotent.
  void Stop();

 private:
  void run();
  void draw();  // caller holds mu_

  std::ostream& err_;
  const std::size_t columns_;
  const std::chrono::steady_clock::time_point start_;
  std::vector<std::string> names_;  // display names in inventory order
  std::vector<bool> done_;          // guarded by mu_
  std::size_t done_count_ = 0;      // guarded by mu_
  bool stop_ = false;               // guarded by mu_
  bool dirty_ = false;              // guarded by mu_: a node finished since the last draw
  std::string shown_;               // guarded by mu_: the text on the line now
  std::mutex mu_;
  std::condition_variable wake_;
  std::thread drawer_;
};

}  // namespace cli
