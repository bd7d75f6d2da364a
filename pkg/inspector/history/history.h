#pragma once
// Run records and what changed between two runs. A record (--save) holds
// every result of a run with its time, environment, selection and nodes;
// WriteRecord puts it in place whole or not at all. ReadRecord takes such a
// record or a plain --format=json report (--since); Diff compares an earlier
// run with the current one within what both runs judged; the Render
// functions give the table's changes section and the JSON report's
// "changes" member. Nothing here prints; everything returned belongs to the
// caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/checker/checker.h"
#include "pkg/platform/result.h"

namespace history {

// The "format" member that marks a record, and the newest version this
// program reads (and the one it writes).
inline constexpr std::string_view kRecordFormat = "velmo-inspect-record";
inline constexpr int kRecordVersion = 1;

// What the operator chose, as the flags gave it (split at commas).
struct Selection {
  std::vector<std::string> Subsystem;  // --subsystem
  std::vector<std::string> Hosts;      // --hosts; empty: every node
  std::vector<std::string> Exclude;    // --exclude
  std::vector<std::string> Only;       // --only; it filters the listing, not the record
  bool AllChecks = false;              // --all-checks
};

struct Record {
  // Read from a plain JSON report: only Checks are known, and the run is
  // taken to have judged every subsystem of every node.
  bool Report = false;
  std::int64_t Time = 0;  // unix seconds
  std::string Environment;
  history::Selection Selection;
  // The subsystems the run's checkers report under (JudgedSubsystems): a
  // result of another subsystem is outside the run.
  std::vector<std::string> Judged;
  std::vector<std::string> Inspected;  // user@host, in inventory order
  std::vector<std::string> Reached;    // those some call got past ssh's connection to
  std::vector<inspector::CheckResult> Checks;  // all of them, in the checks' order
};

// The subsystems under which the registered checkers report when
// `subsystems` (empty: all) is selected, with the extra checkers under
// `all_checks`, sorted. A registry checker reports under its name, an extra
// checker under its first name ("wireguard" also when "wg" selected it).
std::vector<std::string> JudgedSubsystems(const std::vector<std::string>& subsystems,
                                          bool all_checks);

// RFC 3339 in UTC: "2026-12-20T18:00:00Z".
std::string FormatTime(std::int64_t unix_seconds);

// The record of `run` as JSON text; text that is not UTF-8 is repaired
// (platform::ToValidUTF8) as the JSON report repairs it.
std::string RenderRecord(const Record& run);

// Whether a record can be written to `path`, asked before a run so that
// one that cannot fails before any node is called: its directory takes a
// new file (one is made there and removed again), and `path` is absent or
// a regular file. A symbolic link is refused, not followed: the rename
// would replace the link, and a link in a directory others can write
// would let them choose the file replaced. First removes the temporary
// files that earlier writes to `path` left behind (a writer killed
// meanwhile): names of the pattern ".NAME.XXXXXX" beside it that no live
// writer holds. Errors: "create temporary file in DIR: ...", "not a
// regular file (a FIFO)" (a character device, a block device, a socket, a
// directory), "a symbolic link; give the file it points to (the record
// would replace the link)".
std::optional<platform::Error> CheckRecordTarget(const std::string& path);

class PendingWrite;

// Writes RenderRecord(run) to a temporary file ".NAME.XXXXXX" beside
// `path` (mode 0600: the results carry the nodes' text; locked while it is
// written), flushes it to disk and renames it over `path` once
// CheckRecordTarget's conditions on `path` hold. On failure nothing is
// left but what was at `path` before; stale temporary files of `path` are
// removed first, as by CheckRecordTarget. With `pending`, the temporary
// file is noted there while it exists. Errors: "create temporary file in
// DIR: ...", "write ...: ...", those of CheckRecordTarget on `path`,
// "rename ...: ...".
std::optional<platform::Error> WriteRecord(const std::string& path, const Record& run,
                                           PendingWrite* pending = nullptr);

// The temporary file of a WriteRecord under way, for a process that ends
// by a signal meanwhile. Thread-safe.
class PendingWrite {
 public:
  // Removes the temporary file of the write under way, if any, and holds
  // every write back from then on: for a process about to exit. Waits at
  // most `wait` for a write that is making its file, then leaves it (the
  // next write to the same path removes it).
  void Abandon(std::chrono::milliseconds wait);

 private:
  friend std::optional<platform::Error> WriteRecord(const std::string&, const Record&,
                                                    PendingWrite*);
  std::mutex mu_;
  std::string temp_;  // empty when no write is under way
};

// A record, or a --format=json report with or without the headline and
// --verbose lines before its first line that begins with "{". Errors:
// "empty file", "no JSON document after the headline", "truncated JSON (it
// ends at byte N)", "not JSON (syntax
// error at byte N)", "duplicate key "K" in one object" (K as a JSON
// string, cut at 64 bytes), "not a record of --save nor a --format=json report",
// "record version N is newer than this program reads (1)", "malformed
// record: ...", "malformed report: ...", "the report lists only N of its M
// results (written with --only)".
platform::Result<Record> ParseRecord(std::string_view text);

// ParseRecord of the file at `path`, which must be a regular file of at
// most 256 MiB, told from its size before it is read: errors also "open:
// ...", "not a regular file (a FIFO)" (a character device, ...), "larger
// than 256 MiB", "read: ...".
platform::Result<Record> ReadRecord(const std::string& path);

// One result that changed. Change is "new" (absent before, fail or warn
// now), "worse" (pass to warn or fail, warn to fail), "changed" (to or from
// skip or a status of no rank), "better" (fail to warn or pass, warn to
// pass) or "resolved" (fail or warn before, absent now). A result that comes
// or goes as a pass or a skip is no change.
struct ResultChange {
  std::string Change;
  inspector::CheckResult Result;  // the current result; the earlier one when resolved
  inspector::Status Was;          // empty when new
  inspector::Status Now;          // empty when resolved
};

// Change is "appeared" (inspected now, not before, though the earlier
// selection would have taken it: new in the inventory), "disappeared" (the
// other way round), "unreached" (reached before, not now) or "reached"
// (not reached before, reached now).
struct NodeChange {
  std::string Change;
  std::string Node;
};

struct Changes {
  std::optional<std::int64_t> Since;  // the earlier run's time; none for a report
  std::vector<ResultChange> Results;  // worse and new, then changed, then better and resolved
  std::vector<NodeChange> Nodes;
  // Results of either run outside what the other judged (its subsystems,
  // its nodes): not compared, so neither new nor resolved.
  std::size_t NotCompared = 0;
  // The results that fail in both runs (the current ones), in the current
  // run's order, when the earlier run is a record of an earlier second:
  // they have failed for at least Elapsed seconds, the time from the
  // earlier run to this one. None for a report, which carries no time.
  std::vector<inspector::CheckResult> StillFailing;
  std::int64_t Elapsed = 0;
};

// The changes from `before` to `now`. Results are matched by check ID, node
// and element; where that key is not unique in one of the runs, results
// with the same key are matched by message. A change to or from skip on a
// node whose reach changed, and a result gone from a node not reached now,
// are left to the node's own line.
Changes Diff(const Record& before, const Record& now);

// The table's section: a blank line, "Changes since TIME:" and a line per
// change ("    OK -> FAIL  rqlite.readyz (user@host): message"), or "No
// changes since TIME."; TIME is `source` for a report without time. Then a
// line per result still failing ("  still FAIL  rqlite.readyz (user@host):
// for at least 1h2m0s"). Text of the nodes is escaped for the terminal.
std::string RenderChangesTable(const Changes& changes, std::string_view source);

// The value of the JSON report's "changes" member, as ReportOptions takes
// it: an object whose inner lines are indented by four blanks and whose
// closing brace by two.
std::string RenderChangesJSON(const Changes& changes);

}  // namespace history
