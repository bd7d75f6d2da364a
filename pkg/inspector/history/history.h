#pragma once
// Run records and what changed between two runs. A record (--save) holds
// every result of a run with its time, environment, selection and nodes,
// and (version 2) what each node's calls answered (answers.h has their
// form), from which MergeRecords rebuilds the collected data (--from);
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
#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/config/config.h"
#include "pkg/platform/result.h"

namespace history {

// The "format" member that marks a record, and the newest version this
// program reads (and the one it writes).
inline constexpr std::string_view kRecordFormat = "velmo-inspect-record";
inline constexpr int kRecordVersion = 2;

// What the operator chose, as the flags gave it (split at commas).
struct Selection {
  std::vector<std::string> Subsystem;     // --subsystem
  std::vector<std::string> Hosts;         // --hosts; empty: every node
  std::vector<std::string> Exclude;       // --exclude
  std::vector<std::string> Only;          // --only; it filters the listing, not the record
  bool AllChecks = false;                 // --all-checks
  std::optional<inspector::Shard> Shard;  // --shard
};

// A node of a version-2 record with what its calls answered. No password
// and no key path: only whether it logged in by key, which tells sshpass's
// wrong-password status from a probe's own.
struct RecordedNode {
  std::string User;
  std::string Host;
  std::string Role;
  std::size_t Line = 0;  // its inventory line
  bool KeyLogin = false;
  std::vector<std::string> Probes;  // the probe of each result, in order
  inspector::NodeAnswers Answers;

  std::string Name() const { return User + "@" + Host; }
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
  std::vector<std::string> Inspected;          // user@host, in inventory order
  std::vector<std::string> Reached;            // those some call got past ssh's connection to
  std::vector<inspector::CheckResult> Checks;  // all of them, in the checks' order
  int Version = kRecordVersion;                // as read
  // Version 2: how many nodes the environment had in the inventory, and
  // EnvironmentDigest of their names, so that records made from different
  // inventories are told apart; every inspected node with its answers, in
  // inventory order.
  std::size_t EnvironmentNodes = 0;
  std::string EnvironmentDigest;
  std::vector<RecordedNode> Answers;
};

// "fnv1a64:" and the 16 hex digits of NodeHash over the user@host names of
// `environment`, sorted, each followed by a line feed.
std::string EnvironmentDigest(const std::vector<inspector::Node>& environment);

// A node rebuilt from a record: the inventory's node (a key login with
// SSHKey kRecordedKey), its answers and the collected data they give.
struct MergedNode {
  inspector::Node Node;
  RecordedNode Recorded;
  inspector::NodeData Data;
  std::string File;                    // the record it came from
  std::vector<std::string> Collected;  // that record's --subsystem
};

// The collected data that version-2 records give together (--from).
struct Merged {
  std::string Environment;
  std::size_t EnvironmentNodes = 0;
  std::string EnvironmentDigest;
  std::int64_t Time = 0;          // the newest record's
  std::vector<MergedNode> Nodes;  // in inventory order
  // The first record's --subsystem and --all-checks, and the file of the
  // first record that differs from it in either, if any.
  std::vector<std::string> Subsystem;
  bool AllChecks = false;
  std::string SubsystemsDiffer, AllChecksDiffer;
  std::string FirstFile;
};

// The record of `node` and what its calls answered under `subsystems`
// (CollectOptions::on_answers).
RecordedNode RecordNode(const inspector::Node& node, const std::vector<std::string>& subsystems,
                        inspector::NodeAnswers answers);

// What SSHKey holds for a node rebuilt from a record that logged in by key.
inline constexpr std::string_view kRecordedKey = "(key login)";

// A record named by the file it came from.
struct NamedRecord {
  std::string File;
  Record Run;
};

// The merge of `records` (in command-line order), each node's data
// replayed from its answers (ReplayRecordedNode), refused with the files
// to blame first: a report or a record before version 2 ("F: a JSON report
// keeps no answers (...)", "F: a record of version 1 keeps no answers
// (...)"), records of different environments or inventories ("B: a run of
// environment "x", not "y" (as A)", "B: made from another inventory of
// environment "y" than A (4 nodes, 3 there)"), answers that do not fit
// ("F: node "u@h": ..."), or a node (by host) in two records ("A and B:
// both hold node "u@h" (--from-newest keeps the newer)") unless `newest`,
// which keeps the answers of the record with the later time (the later
// file when equal).
platform::Result<Merged> MergeRecords(const std::vector<NamedRecord>& records, bool newest);

// The node's collected data rebuilt from a record's answers, replayed
// under the record's `subsystems`; errors say why the answers do not fit
// the probes ("its answers are of probes rqlite, olric; its subsystems run
// rqlite", "2 answers for 3 probes").
platform::Result<inspector::NodeData> ReplayRecordedNode(
    const inspector::Node& node, const RecordedNode& recorded,
    const std::vector<std::string>& subsystems);

// The subsystems under which the checkers report that the run's selection
// picks (inspector::SelectedCheckers), sorted: each reports under its first
// name ("wireguard" also when "wg" selected it).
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
// error at byte N)", "not JSON (a number out of range)", "duplicate key "K" in one object" (K as a
// JSON string, cut at 64 bytes), "not a record of --save nor a --format=json report", "record
// version N is newer than this program reads (2)", "malformed record: ...", "malformed report:
// ...", "the report lists only N of its M results (written with --only)".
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

// Each result of `now` paired with one of `before` (its index there), or
// with none: by check ID, node and element where that key is unique in
// both runs, else by that key and message (text repaired to UTF-8 as a
// record keeps it). Diff pairs results so, and --watch its runs'.
std::vector<std::optional<std::size_t>> MatchResults(
    const std::vector<inspector::CheckResult>& before,
    const std::vector<inspector::CheckResult>& now);

// The changes from `before` to `now`. Results are matched by MatchResults. A change to or from skip
// on a node whose reach changed, and a result gone from a node not reached now, are left to the
// node's own line.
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
