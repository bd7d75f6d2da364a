#pragma once
// Internal to the reports: the run's metrics as one list of families, which
// the Prometheus text (0.0.4, through prometheus-cpp), the OpenMetrics text
// and the tests read. BuildMetrics only reads its arguments.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/inspector/report/report.h"

namespace inspector {

struct MetricSample {
  std::vector<std::pair<std::string, std::string>> labels;  // valid UTF-8, not yet escaped
  double value = 0;
};

struct MetricFamily {
  std::string name;  // the family's; an info family's samples add "_info"
  std::string help;
  std::string unit;   // "seconds", "bytes", "ratio", or empty; the name ends with "_" and it
  bool info = false;  // OpenMetrics' info type; a gauge in 0.0.4
  std::vector<MetricSample> samples;
};

// The families of the run, each with its samples, none without: the run's
// own gauges, the status of each check on each node, and the values the
// checks read from `facts.data` when it is set.
std::vector<MetricFamily> BuildMetrics(const Results& results, const RunFacts& facts);

// `text` as a label value may hold it: every byte that does not start a
// valid UTF-8 sequence replaced by U+FFFD, and the other characters a
// terminal acts on written as the table shows them ("\x1b", "\u202e").
// Backslash, quote and line feed are left for the format's own escapes.
std::string MetricLabelText(std::string_view text);

}  // namespace inspector
