#pragma once
// The two reports of a run's Results: a text table grouped by subsystem and
// sorted worst first, or one JSON document. Both only read the Results and
// ignore write errors on the stream.

#include <ostream>
#include <string_view>
#include <vector>

#include "pkg/inspector/checker/checker.h"

namespace inspector {

// Every name --format knows; any other prints the table.
inline constexpr std::string_view kFormatTable = "table";
inline constexpr std::string_view kFormatJSON = "json";
inline constexpr std::string_view kKnownFormats[] = {kFormatTable, kFormatJSON};

struct ReportOptions {
  // The statuses whose results are listed; empty lists every result. The
  // summary counts every result whatever is listed, and the table says how
  // many results it left out.
  std::vector<Status> only;
  // Table only: the status word of each result in colour (ANSI SGR): FAIL
  // red, WARN yellow, SKIP dim, OK green. Off, the table is plain text.
  bool color = false;
  // Table only: one line per check (its worst status, and the count of
  // results per status when they differ), then a line for each result that
  // is not a pass, with its node and message.
  bool compact = false;
};

void PrintTable(const Results& results, std::ostream& out, const ReportOptions& options = {});
void PrintJSON(const Results& results, std::ostream& out, const ReportOptions& options = {});

// True when `options` lists results of `status`.
bool Listed(const ReportOptions& options, const Status& status);

}  // namespace inspector
