// The metrics as OpenMetrics 1.0 text, written here since prometheus-cpp
// writes only the 0.0.4 format: each family's TYPE, UNIT (when it has one)
// and HELP before its samples, the check info as an info family, and
// "# EOF" as the last line, which tells a reader the text is whole.

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>

#include "pkg/inspector/report/metrics.h"
#include "pkg/inspector/report/report.h"
#include "pkg/inspector/report/write.h"

namespace inspector {
namespace {

// Backslash, double quote and line feed escaped, as OpenMetrics wants in
// label values and HELP text alike.
void appendEscaped(std::string& buf, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      buf += "\\\\";
    } else if (c == '"') {
      buf += "\\\"";
    } else if (c == '\n') {
      buf += "\\n";
    } else {
      buf += c;
    }
  }
}

void appendNumber(std::string& buf, double value) {
  if (std::isnan(value)) {
    buf += "NaN";
  } else if (std::isinf(value)) {
    buf += value > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(buf), "{}", value);
  }
}

}  // namespace

void PrintOpenMetrics(const Results& results, const RunFacts& facts, std::ostream& out) {
  std::string buf;
  for (const MetricFamily& f : BuildMetrics(results, facts)) {
    fmt::format_to(std::back_inserter(buf), "# TYPE {} {}\n", f.name, f.info ? "info" : "gauge");
    if (!f.unit.empty()) fmt::format_to(std::back_inserter(buf), "# UNIT {} {}\n", f.name, f.unit);
    fmt::format_to(std::back_inserter(buf), "# HELP {} ", f.name);
    appendEscaped(buf, f.help);
    buf += '\n';
    for (const MetricSample& s : f.samples) {
      buf += f.name;
      if (f.info) buf += "_info";
      buf += '{';
      bool first = true;
      for (const auto& [key, text] : s.labels) {
        if (!first) buf += ',';
        first = false;
        buf += key;
        buf += "=\"";
        appendEscaped(buf, text);
        buf += '"';
      }
      buf += "} ";
      appendNumber(buf, s.value);
      buf += '\n';
    }
  }
  buf += "# EOF\n";
  writeReport(out, buf);
}

}  // namespace inspector
