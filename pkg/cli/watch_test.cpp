// --watch's change marks over hand-made runs: which lines of the table a
// change of the Results marks, and that the marks stay.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/cli/watch.h"

namespace {

using inspector::CheckResult;
using inspector::Results;
using inspector::Severity;

CheckResult result(const std::string& id, std::string_view status, const std::string& node,
                   const std::string& message) {
  const std::string name = id == "rqlite.responsive" ? "Responsive" : "Raft state";
  if (status == inspector::StatusFail)
    return inspector::Fail(id, name, "rqlite", node, message, Severity::Critical);
  return inspector::Pass(id, name, "rqlite", node, message, Severity::Critical);
}

// Three nodes that pass both checks; `change` edits them before they are
// judged.
Results run(const std::function<void(std::vector<CheckResult>&)>& change = {}) {
  // The six results lie in a fixed order that the cases index by: 0 to 2 are Responsive on a, b
  // and c, and 3 to 5 are Raft state on a, b and c. So c[4] is b's raft result, and pop_back
  // removes c's.
  Results r;
  for (const std::string node : {"a@1", "b@2", "c@3"}) {
    r.Checks.push_back(result("rqlite.responsive", inspector::StatusPass, node, ""));
  }
  for (const std::string node : {"a@1", "b@2", "c@3"}) {
    r.Checks.push_back(result("rqlite.raft_state", inspector::StatusPass, node, "Follower"));
  }
  // An empty std::function throws when called, so the default argument has to be tested first.
  if (change) change(r.Checks);
  return r;
}

// The node's result of the check, which must be there.
CheckResult& of(std::vector<CheckResult>& checks, const std::string& id, const std::string& node) {
  for (CheckResult& r : checks) {
    if (r.ID == id && r.Node == node) return r;
  }
  // A misspelt id or node in a case ends the test here; otherwise the run would stay unchanged and
  // the case would compare the wrong thing.
  throw std::logic_error("no such result");
}

void fails(std::vector<CheckResult>& checks, const std::string& node) {
  // Replaces the whole result, so the message goes from empty to "curl failed" together with the
  // status.
  of(checks, "rqlite.responsive", node) =
      result("rqlite.responsive", inspector::StatusFail, node, "curl failed");
}

Results took(Results r, std::chrono::milliseconds duration) {
  r.Duration = duration;
  return r;
}

// The tables of a watch's runs, as the watch draws them on a terminal,
// each run's time its index.
std::vector<std::string> tables(const std::vector<Results>& runs,
                                const inspector::ReportOptions& options) {
  // One memory serves the whole sequence: the marks in a table depend on the runs before it, and a
  // fresh memory for each run would see nothing but first runs.
  cli::WatchMemory memory;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // The run's index is its time in seconds since the epoch, so a failure first seen in run 1
    // reads "since 1970-01-01T00:00:01Z". The last argument is false for run 0 and true after it.
    memory.Begin(static_cast<std::int64_t>(i), true, i > 0);
    std::ostringstream report;
    // Nine bytes with the newline, written before the table, so the table has to start at offset 9
    // and end where the report ends.
    report << "headline\n";
    memory.PrintTable(runs[i], report, options);
    const auto table = memory.Table();
    EXPECT_TRUE(table) << i;
    // EXPECT_TRUE lets the test go on, so an empty optional must be caught before it is read; the
    // short list then fails the caller's size check.
    if (!table) return out;
    EXPECT_EQ(table->first, 9u);
    EXPECT_EQ(table->second, report.str().size());
    out.push_back(report.str().substr(table->first));
  }
  return out;
}

// An unmarked line starts with two spaces, and a mark puts "* " in their place. This is the
// unmarked heading, so the case in which the heading is marked spells out its own.
const std::string kSection =
    "\n  ## RQLITE\n  ----------------------------------------------------------------------\n";
const std::string kRule =
    "\n  ======================================================================\n";

// Each case's runs and the last one's table. The first run marks nothing;
// a result is paired with its partner of the run before by check, node and
// element (then message); what changed stays marked.
TEST(WatchMarks, ChangesOfTheResultsMarkTheirLines) {
  const auto ok = [](const std::string& node, const std::string& gutter = "  ") {
    return gutter + "  OK [CRITICAL] Responsive (" + node + ")\n";
  };
  // The title line and the message line take separate marks, because a message that changes alone
  // marks its own line: `gutter` goes before the title, `detail` before the message.
  const auto raft = [](const std::string& node, const std::string& message = "Follower",
                       const std::string& gutter = "  ", const std::string& detail = "  ") {
    return gutter + "  OK [CRITICAL] Raft state (" + node + ")\n" + detail + "    " + message +
           "\n";
  };
  const std::string failed12 =
      "*   FAIL [CRITICAL] Responsive (b@2) (since 1970-01-01T00:00:01Z)\n*     curl failed\n";
  const Results b_down = run([](auto& c) { fails(c, "b@2"); });
  inspector::ReportOptions plain, compact, only;
  compact.compact = true;
  only.only = {"fail"};
  struct Case {
    std::string name;
    inspector::ReportOptions options;
    std::vector<Results> runs;
    std::string last;
  };
  // The expected tables put failures first and Raft state before Responsive, although run() builds
  // Responsive first. The last case swaps the messages of two raft results of b: by place both
  // would have changed, but paired by message "Follower" and "Leader" each find their partner, and
  // no line is marked. Under the "fail" filter one of six results is shown, so the count left out
  // reads 5.
  const std::vector<Case> cases = {
      {"the first run marks nothing",
       plain,
       {run()},
       kSection + raft("a@1") + raft("b@2") + raft("c@3") + ok("a@1") + ok("b@2") + ok("c@3") +
           kRule + "  Summary: 6 passed, 0 failed, 0 warnings, 0 skipped (0.0s)\n"},
      {"a changed status marks its lines and the counts, nothing else",
       plain,
       {run(), b_down},
       kSection + failed12 + raft("a@1") + raft("b@2") + raft("c@3") + ok("a@1") + ok("c@3") +
           kRule + "* Summary: 5 passed, 1 failed, 0 warnings, 0 skipped (0.0s)\n"},
      {"the marks stay while nothing changes",
       plain,
       {run(), b_down, b_down},
       kSection + failed12 + raft("a@1") + raft("b@2") + raft("c@3") + ok("a@1") + ok("c@3") +
           kRule + "* Summary: 5 passed, 1 failed, 0 warnings, 0 skipped (0.0s)\n"},
      {"a message that changes alone marks its own line; a duration no line",
       plain,
       {run(), took(run([](auto& c) { of(c, "rqlite.raft_state", "b@2").Message = "Leader"; }),
                    std::chrono::milliseconds(2500))},
       kSection + raft("a@1") + raft("b@2", "Leader", "  ", "* ") + raft("c@3") + ok("a@1") +
           ok("b@2") + ok("c@3") + kRule +
           "  Summary: 6 passed, 0 failed, 0 warnings, 0 skipped (2.5s)\n"},
      {"a result that comes is marked",
       plain,
       {run([](auto& c) { c.pop_back(); }), run()},
       kSection + raft("a@1") + raft("b@2") + raft("c@3", "Follower", "* ", "* ") + ok("a@1") +
           ok("b@2") + ok("c@3") + kRule +
           "* Summary: 6 passed, 0 failed, 0 warnings, 0 skipped (0.0s)\n"},
      {"with --compact a result that goes marks its check's counts",
       compact,
       {run(), run([](auto& c) { c.pop_back(); })},
       kSection + "*   OK [CRITICAL] Raft state (2 OK)\n    OK [CRITICAL] Responsive (3 OK)\n" +
           kRule + "* Summary: 5 passed, 0 failed, 0 warnings, 0 skipped (0.0s)\n"},
      {"with --compact another node's failure marks its own line, not one that went on failing",
       compact,
       {run([](auto& c) { fails(c, "c@3"); }),
        run([](auto& c) { fails(c, "c@3"), fails(c, "b@2"); })},
       kSection + "*   FAIL [CRITICAL] Responsive (2 FAIL, 1 OK)\n" +
           "*     b@2: curl failed (since 1970-01-01T00:00:01Z)\n" +
           "      c@3: curl failed (since 1970-01-01T00:00:00Z or earlier)\n" +
           "    OK [CRITICAL] Raft state (3 OK)\n" + kRule +
           "* Summary: 4 passed, 2 failed, 0 warnings, 0 skipped (0.0s)\n"},
      {"a section newly listed is marked, and the count --only left out",
       only,
       {run(), b_down},
       "\n* ## RQLITE\n* ----------------------------------------------------------------------\n" +
           failed12 + "\n* 5 results not shown (--only=fail)\n" + kRule +
           "* Summary: 5 passed, 1 failed, 0 warnings, 0 skipped (0.0s)\n"},
      {"results that share their key are paired by message, not by place",
       plain,
       {run([](auto& c) { c[5].Node = "b@2", c[5].Message = "Leader"; }),
        run([](auto& c) { c[5].Node = "b@2", c[4].Message = "Leader"; })},
       kSection + raft("a@1") + raft("b@2", "Leader") + raft("b@2") + ok("a@1") + ok("b@2") +
           ok("c@3") + kRule + "  Summary: 6 passed, 0 failed, 0 warnings, 0 skipped (0.0s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> drawn = tables(c.runs, c.options);
    // Stops before back() is called on a list that might be empty, and makes sure the table
    // compared belongs to the last run.
    ASSERT_EQ(drawn.size(), c.runs.size());
    EXPECT_EQ(drawn.back(), c.last);
  }
}

}  // namespace
