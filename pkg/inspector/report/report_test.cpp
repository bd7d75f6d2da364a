#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/report/report.h"
#include "pkg/platform/duration.h"

namespace inspector {
namespace {

using namespace std::chrono_literals;

std::string table(const Results& r, const ReportOptions& options = {}) {
  std::ostringstream out;
  PrintTable(r, out, options);
  return out.str();
}

std::string json(const Results& r, const ReportOptions& options = {}) {
  std::ostringstream out;
  PrintJSON(r, out, options);
  return out.str();
}

// A text that starts with a literal before a rule starts with std::string("..."):
// GCC 12 at -O3 warns falsely about a literal inserted in front of a temporary.
std::string rule(char c) {
  std::string line(70, c);
  line += '\n';
  return line;
}

std::string lastLine(const std::string& text) {
  const std::size_t end = text.size() - 1;  // text ends with '\n'
  return text.substr(text.rfind('\n', end - 1) + 1);
}

CheckResult withStatus(std::string status, std::string id, std::string name, std::string subsystem,
                       std::string node, std::string msg, int sev) {
  return CheckResult{std::move(id),     std::move(name), std::move(subsystem), Severity(sev),
                     std::move(status), std::move(msg),  std::move(node),      {}};
}

// ---- table report ----

// --compact: a line per check, its worst status first, the counts when the
// statuses differ, and only what is not a pass in detail.
TEST(TableReport, CompactOneLinePerCheck) {
  Results r;
  r.Duration = 4ms;
  r.Checks = {
      Pass("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "a@h1", "ok",
           Severity::Critical),
      Fail("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "a@h2",
           "curl \x1b failed", Severity::Critical),
      Pass("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "a@h3", "ok",
           Severity::Critical),
      Pass("rqlite.quorum", "Quorum maintained", "rqlite", "", "reachable_voters=3/3",
           Severity::Critical),
      Skip("system.disk", "Root file system use below limits", "system", "a@h1", "no usable line",
           Severity::High),
      Warn("system.disk", "Root file system use below limits", "system", "a@h2", "85% used",
           Severity::High),
  };
  EXPECT_EQ(table(r, {{}, false, true}),
            "\n## RQLITE\n" + rule('-') +
                "  FAIL [CRITICAL] RQLite HTTP endpoint responsive (1 FAIL, 2 OK)\n"
                "    a@h2: curl \\x1b failed\n"
                "  OK [CRITICAL] Quorum maintained\n"
                "\n## SYSTEM\n" +
                rule('-') +
                "  WARN [HIGH]   Root file system use below limits (1 WARN, 1 SKIP)\n"
                "    a@h2: 85% used\n"
                "    a@h1: no usable line\n"
                "\n" +
                rule('=') + "Summary: 3 passed, 1 failed, 1 warnings, 1 skipped (0.0s)\n");
}

// A note (what --watch says since when a result has held its status) ends
// the result's line, or with --compact its line under the check's.
TEST(TableReport, NoteEndsTheResultsLine) {
  Results r;
  r.Checks = {
      Fail("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "a@h2", "curl failed",
           Severity::Critical),
      Pass("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "a@h1", "ok",
           Severity::Critical),
      Warn("rqlite.quorum", "Quorum maintained", "rqlite", "", "2/3", Severity::Critical),
  };
  ReportOptions options;
  options.note = [](const CheckResult& c) {
    return c.Status == StatusPass ? std::string() : " (since " + c.Node + ")";
  };
  const std::string summary =
      "\n" + rule('=') + "Summary: 1 passed, 1 failed, 1 warnings, 0 skipped (0.0s)\n";
  EXPECT_EQ(table(r, options),
            "\n## RQLITE\n" + rule('-') +
                "  FAIL [CRITICAL] RQLite HTTP endpoint responsive (a@h2) (since a@h2)\n"
                "    curl failed\n"
                "  WARN [CRITICAL] Quorum maintained (since )\n"
                "    2/3\n"
                "  OK [CRITICAL] RQLite HTTP endpoint responsive (a@h1)\n"
                "    ok\n" +
                summary);
  options.compact = true;
  EXPECT_EQ(table(r, options),
            "\n## RQLITE\n" + rule('-') +
                "  FAIL [CRITICAL] RQLite HTTP endpoint responsive (1 FAIL, 1 OK)\n"
                "    a@h2: curl failed (since a@h2)\n"
                "  WARN [CRITICAL] Quorum maintained\n"
                "    2/3 (since )\n" +
                summary);
}

TEST(TableReport, ClusterExampleInAnyInputOrder) {
  Results r;
  r.Duration = 4ms;
  r.Checks = {
      Pass("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "ops@192.0.2.12",
           "responding on port 5001", Severity::Critical),
      Pass("rqlite.single_leader", "Exactly one leader in cluster", "rqlite", "",
           "leader=ops@192.0.2.11", Severity::Critical),
      Warn("rqlite.index_convergence", "Applied index convergence", "rqlite", "",
           "min=1200 max=1350 gap=150 (lagging)", Severity::Critical),
      Pass("rqlite.version_consistent", "Version consistent across nodes", "rqlite", "",
           "version=8.36.3", Severity::Medium),
      Warn("rqlite.db_size_convergence", "Database size converged", "rqlite", "",
           "min=20480B max=24576B ratio=1.20 (diverged)", Severity::High),
      Pass("rqlite.quorum", "Quorum maintained", "rqlite", "",
           "reachable_voters=2/2 quorum_needed=2", Severity::Critical),
  };
  const std::string want =
      "\n"
      "## RQLITE\n" +
      rule('-') +
      "  WARN [CRITICAL] Applied index convergence\n"
      "    min=1200 max=1350 gap=150 (lagging)\n"
      "  WARN [HIGH]   Database size converged\n"
      "    min=20480B max=24576B ratio=1.20 (diverged)\n"
      "  OK [CRITICAL] Quorum maintained\n"
      "    reachable_voters=2/2 quorum_needed=2\n"
      "  OK [CRITICAL] RQLite HTTP endpoint responsive (ops@192.0.2.12)\n"
      "    responding on port 5001\n"
      "  OK [CRITICAL] Exactly one leader in cluster\n"
      "    leader=ops@192.0.2.11\n"
      "  OK [MEDIUM] Version consistent across nodes\n"
      "    version=8.36.3\n"
      "\n" +
      rule('=') + "Summary: 4 passed, 0 failed, 2 warnings, 0 skipped (0.0s)\n";

  // The report sorts, so every arrangement of the input prints the same.
  std::vector<CheckResult> checks = r.Checks;
  std::sort(checks.begin(), checks.end(),
            [](const CheckResult& a, const CheckResult& b) { return a.ID < b.ID; });
  do {
    r.Checks = checks;
    ASSERT_EQ(table(r), want);
  } while (std::next_permutation(
      checks.begin(), checks.end(),
      [](const CheckResult& a, const CheckResult& b) { return a.ID < b.ID; }));
}

TEST(TableReport, EmptyResultsPrintOneLine) {
  Results r;
  r.Duration = 2s;
  EXPECT_EQ(table(r), "No checks executed.\n");
}

TEST(TableReport, SingleResultWithoutMessageOrNode) {
  Results r;
  r.Checks = {Pass("rqlite.quorum", "Quorum maintained", "rqlite", "", "", Severity::High)};
  EXPECT_EQ(table(r), "\n## RQLITE\n" + rule('-') + "  OK [HIGH]   Quorum maintained\n\n" +
                          rule('=') +
                          "Summary: 1 passed, 0 failed, 0 warnings, 0 skipped (0.0s)\n");
}

// Status rank decides before severity, unknown statuses come last with "??"
// and are counted nowhere, and groups follow their worst result.
TEST(TableReport, SortsAndGroupsWorstFirst) {
  Results r;
  r.Duration = 960ms;
  r.Checks = {
      withStatus("bogus", "ipfs_cluster.y", "Yankee", "ipfs_cluster", "", "m=y", 9),
      Pass("rqlite.d", "Delta", "rqlite", "", "", Severity::Critical),
      Skip("rqlite.c", "Charlie", "rqlite", "", "m=c", Severity::Medium),
      Warn("ipfs_cluster.x", "Xray", "ipfs_cluster", "n2", "m=x", Severity::High),
      Pass("rqlite.b", "Bravo", "rqlite", "", "m=b", Severity::Critical),
      Fail("rqlite.a", "Alpha", "rqlite", "n1", "m=a", Severity::Low),
  };
  const std::string want = "\n## RQLITE\n" + rule('-') +
                           "  FAIL [LOW]    Alpha (n1)\n"
                           "    m=a\n"
                           "  OK [CRITICAL] Bravo\n"
                           "    m=b\n"
                           "  OK [CRITICAL] Delta\n"
                           "  SKIP [MEDIUM] Charlie\n"
                           "    m=c\n"
                           "\n## IPFS_CLUSTER\n" +
                           rule('-') +
                           "  WARN [HIGH]   Xray (n2)\n"
                           "    m=x\n"
                           "  ?? [UNKNOWN] Yankee\n"
                           "    m=y\n"
                           "\n" +
                           rule('=') +
                           "Summary: 2 passed, 1 failed, 1 warnings, 1 skipped (1.0s)\n";
  EXPECT_EQ(table(r), want);
}

// One result of every status, and one of a status no report knows.
Results everyStatus() {
  Results r;
  r.Duration = 960ms;
  r.Checks = {
      withStatus("bogus", "rqlite.y", "Yankee", "rqlite", "", "m=y", 9),
      Pass("rqlite.d", "Delta", "rqlite", "", "", Severity::Critical),
      Skip("rqlite.c", "Charlie", "rqlite", "", "m=c", Severity::Medium),
      Warn("ipfs.x", "Xray", "ipfs", "n2", "m=x", Severity::High),
      Fail("rqlite.a", "Alpha", "rqlite", "n1", "m=a", Severity::Low),
  };
  return r;
}

// Only the listed statuses appear, worst first as ever; the summary still
// counts everything and the line above it says how much was left out.
TEST(TableReport, OnlyListsChosenStatusesAndCountsTheRest) {
  const std::string summary =
      std::string("\n") + rule('=') + "Summary: 1 passed, 1 failed, 1 warnings, 1 skipped (1.0s)\n";
  struct Case {
    std::vector<Status> only;
    std::string body;
  };
  const Case cases[] = {
      {{"fail", "warn"},
       "\n## RQLITE\n" + rule('-') + "  FAIL [LOW]    Alpha (n1)\n    m=a\n" + "\n## IPFS\n" +
           rule('-') + "  WARN [HIGH]   Xray (n2)\n    m=x\n" +
           "\n3 results not shown (--only=fail,warn)\n"},
      {{"skip", "pass"},
       "\n## RQLITE\n" + rule('-') + "  OK [CRITICAL] Delta\n  SKIP [MEDIUM] Charlie\n    m=c\n" +
           "\n3 results not shown (--only=skip,pass)\n"},
      {{"pass", "fail", "warn", "skip", "bogus"},
       "\n## RQLITE\n" + rule('-') +
           "  FAIL [LOW]    Alpha (n1)\n    m=a\n  OK [CRITICAL] Delta\n  SKIP [MEDIUM] Charlie\n"
           "    m=c\n  ?? [UNKNOWN] Yankee\n    m=y\n\n## IPFS\n" +
           rule('-') +
           "  WARN [HIGH]   Xray (n2)\n    m=x\n\n0 results not shown (--only=pass,fail,warn,skip,bogus)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table(everyStatus(), {c.only, false}), c.body + summary)
        << testing::PrintToString(c.only);
  }
  Results one_pass;
  one_pass.Checks = {Pass("rqlite.d", "Delta", "rqlite", "", "", Severity::Critical)};
  EXPECT_EQ(table(one_pass, {{"fail"}, false}),
            "\n1 result not shown (--only=fail)\n\n" + rule('=') +
                "Summary: 1 passed, 0 failed, 0 warnings, 0 skipped (0.0s)\n");
  EXPECT_EQ(table(Results{}, {{"fail"}, false}), "No checks executed.\n");
}

// Colour touches the status word alone; off, the table is the plain one.
TEST(TableReport, ColourWrapsOnlyTheStatusWord) {
  const std::string coloured = table(everyStatus(), {{}, true});
  for (const char* line :
       {"  \x1b[31mFAIL\x1b[0m [LOW]    Alpha (n1)\n", "  \x1b[33mWARN\x1b[0m [HIGH]   Xray (n2)\n",
        "  \x1b[32mOK\x1b[0m [CRITICAL] Delta\n", "  \x1b[2mSKIP\x1b[0m [MEDIUM] Charlie\n",
        "  ?? [UNKNOWN] Yankee\n"}) {
    EXPECT_NE(coloured.find(line), std::string::npos) << line << coloured;
  }
  std::string stripped = coloured;
  for (const char* sgr : {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[2m", "\x1b[0m"}) {
    for (std::size_t at; (at = stripped.find(sgr)) != std::string::npos;) {
      stripped.erase(at, std::string(sgr).size());
    }
  }
  EXPECT_EQ(stripped, table(everyStatus()));
  EXPECT_EQ(table(everyStatus(), {{}, false}), table(everyStatus()));
  EXPECT_EQ(table(everyStatus()).find('\x1b'), std::string::npos);
}

TEST(TableReport, SameCheckOnTwoNodesInEitherOrder) {
  Results r;
  r.Checks = {
      Pass("rqlite.readyz", "Full readiness check", "rqlite", "ops@h1", "ready", Severity::High),
      Fail("rqlite.responsive", "Responsive", "rqlite", "ops@h3", "down", Severity::Critical),
      Pass("rqlite.readyz", "Full readiness check", "rqlite", "ops@h2", "ready", Severity::High),
  };
  const std::string head = "\n## RQLITE\n" + rule('-') +
                           "  FAIL [CRITICAL] Responsive (ops@h3)\n"
                           "    down\n";
  const std::string h1 = "  OK [HIGH]   Full readiness check (ops@h1)\n    ready\n";
  const std::string h2 = "  OK [HIGH]   Full readiness check (ops@h2)\n    ready\n";
  const std::string tail =
      std::string("\n") + rule('=') + "Summary: 2 passed, 1 failed, 0 warnings, 0 skipped (0.0s)\n";
  const std::string got = table(r);
  EXPECT_TRUE(got == head + h1 + h2 + tail || got == head + h2 + h1 + tail) << got;
}

// What a compromised node may put in its answers: screen clearing, a bell,
// an OSC 52 clipboard write, the 8-bit CSI (as UTF-8 and as a lone byte),
// a right-to-left override, and line breaks that would forge report lines.
const std::string kHostile =
    "v\x1b[2J\x07\x1b]52;c;aGk=\x07\xc2\x9b"
    "31m\x9b\xe2\x80\xae"
    "evil\nSummary: 9 passed\t!";
const std::string kHostileShown =
    "v\\x1b[2J\\x07\\x1b]52;c;aGk=\\x07\\u009b31m\\x9b\\u202eevil\\x0aSummary: 9 passed\\x09!";

// The table holds no byte a terminal acts on: every text field shows its
// escapes, and the report's own lines stay the only lines.
TEST(TableReport, NodeTextCannotControlTheTerminal) {
  Results r;
  r.Checks = {Fail("x.id", "Name " + kHostile, "sub\x1b[2J\xc2\x9b\x9b\xe2\x80\xae\n",
                   "ops@" + kHostile, "msg " + kHostile, Severity::High)};
  const std::string got = table(r);
  EXPECT_EQ(got, "\n## SUB\\x1b[2J\\u009b\\x9b\\u202e\\x0a\n" + rule('-') +
                     "  FAIL [HIGH]   Name " + kHostileShown + " (ops@" + kHostileShown +
                     ")\n    msg " + kHostileShown + "\n\n" + rule('=') +
                     "Summary: 0 passed, 1 failed, 0 warnings, 0 skipped (0.0s)\n");
  for (const std::string_view bad : {"\x1b", "\x07", "\t", "\x9b", "\xe2\x80\xae"}) {
    EXPECT_EQ(got.find(bad), std::string::npos) << got;
  }
}

TEST(TableReport, DurationRoundedToOneDecimal) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string shown;
  };
  const Case cases[] = {
      {0ns, "(0.0s)"},    {4ms, "(0.0s)"},          {960ms, "(1.0s)"},
      {1250ms, "(1.2s)"}, {90s + 500ms, "(90.5s)"}, {3h, "(10800.0s)"},
  };
  for (const Case& c : cases) {
    Results r;
    r.Duration = c.d;
    r.Checks = {Pass("a.b", "N", "a", "", "", Severity::Low)};
    EXPECT_EQ(lastLine(table(r)),
              "Summary: 1 passed, 0 failed, 0 warnings, 0 skipped " + c.shown + "\n")
        << c.d.count() << "ns";
  }
}

// ---- JSON report ----

TEST(JSONReport, ExampleDocument) {
  Results r;
  r.Duration = 12345ns;
  r.Checks = {
      Pass("rqlite.responsive", "RQLite HTTP endpoint responsive", "rqlite", "ops@192.0.2.12",
           "responding on port 5001", Severity::Critical),
      Skip("rqlite.cross_node", "Cross-node checks", "rqlite", "",
           "only 1 node(s) with RQLite data, need >=2", Severity::Critical),
  };
  EXPECT_EQ(json(r), R"({
  "summary": {
    "passed": 1,
    "failed": 0,
    "warned": 0,
    "skipped": 1,
    "total": 2,
    "duration_seconds": 0.000012345
  },
  "checks": [
    {
      "id": "rqlite.responsive",
      "name": "RQLite HTTP endpoint responsive",
      "subsystem": "rqlite",
      "severity": 3,
      "status": "pass",
      "message": "responding on port 5001",
      "node": "ops@192.0.2.12"
    },
    {
      "id": "rqlite.cross_node",
      "name": "Cross-node checks",
      "subsystem": "rqlite",
      "severity": 3,
      "status": "skip",
      "message": "only 1 node(s) with RQLite data, need \u003e=2"
    }
  ]
}
)");
}

TEST(JSONReport, EmptyResultsWriteNullChecks) {
  Results r;
  r.Duration = 250ms;
  EXPECT_EQ(json(r), R"({
  "summary": {
    "passed": 0,
    "failed": 0,
    "warned": 0,
    "skipped": 0,
    "total": 0,
    "duration_seconds": 0.25
  },
  "checks": null
}
)");
}

// After an interrupted run the document says so after the summary and
// names the nodes the stop cut short (none too); the rest is as ever.
TEST(JSONReport, InterruptedRunNamesTheNodesCutShort) {
  Results r;
  r.Duration = 250ms;
  r.Checks = {Pass("rqlite.quorum", "Quorum maintained", "rqlite", "", "ok", Severity::Critical)};
  const std::string head = R"({
  "summary": {
    "passed": 1,
    "failed": 0,
    "warned": 0,
    "skipped": 0,
    "total": 1,
    "duration_seconds": 0.25
  },
)";
  const std::string checks = R"(  "checks": [
    {
      "id": "rqlite.quorum",
      "name": "Quorum maintained",
      "subsystem": "rqlite",
      "severity": 3,
      "status": "pass",
      "message": "ok"
    }
  ]
}
)";
  ReportOptions cut;
  cut.interrupted = true;
  cut.interrupted_nodes = {"ubuntu@192.0.2.12", "root@\"x<"};
  EXPECT_EQ(json(r, cut), head +
                              "  \"interrupted\": true,\n"
                              "  \"interrupted_nodes\": [\n"
                              "    \"ubuntu@192.0.2.12\",\n"
                              "    \"root@\\\"x\\u003c\"\n"
                              "  ],\n" +
                              checks);
  cut.interrupted_nodes.clear();
  EXPECT_EQ(json(r, cut),
            head + "  \"interrupted\": true,\n  \"interrupted_nodes\": [],\n" + checks);
  EXPECT_EQ(json(r), head + checks);
}

// The listed results keep their order; the summary counts them all, and a
// filter that leaves nothing writes an empty list, not null.
TEST(JSONReport, OnlyKeepsChosenChecksAndTheWholeSummary) {
  const auto ids = [](const std::string& text) {
    std::vector<std::string> out;
    const nlohmann::json doc = nlohmann::json::parse(text);
    for (const auto& c : doc.at("checks")) out.push_back(c.at("id"));
    return out;
  };
  EXPECT_EQ(ids(json(everyStatus(), {{"warn", "fail"}, false})),
            (std::vector<std::string>{"ipfs.x", "rqlite.a"}));
  EXPECT_EQ(ids(json(everyStatus(), {{"pass", "skip", "bogus"}, true})),
            (std::vector<std::string>{"rqlite.y", "rqlite.d", "rqlite.c"}));
  Results passes;
  passes.Checks = {Pass("rqlite.d", "Delta", "rqlite", "", "", Severity::Critical)};
  const std::string none = json(passes, {{"fail"}, false});
  EXPECT_NE(none.find("  \"checks\": []\n}\n"), std::string::npos) << none;
  const auto s = nlohmann::json::parse(json(everyStatus(), {{"fail"}, false})).at("summary");
  EXPECT_EQ(s, nlohmann::json::parse(json(everyStatus())).at("summary"));
  EXPECT_EQ(s.at("total"), 5);
  EXPECT_EQ(json(everyStatus(), {{}, true}), json(everyStatus()));
}

// The results keep the list's order; an empty node drops the key while an
// empty message is still written; severity is a number, also out of range;
// "total" counts results of unknown status that no other count takes.
TEST(JSONReport, ChecksKeepOrderAndFields) {
  Results r;
  r.Checks = {
      Pass("z.last", "Z", "z", "ops@h1", "fine", Severity::Low),
      Fail("a.first", "A", "a", "", "", Severity::Critical),
      withStatus("odd", "m.mid", "M", "m", "ops@h2", "?", 7),
  };
  const std::string text = json(r);
  EXPECT_NE(text.find("      \"message\": \"\"\n    }"), std::string::npos) << text;

  const auto doc = nlohmann::json::parse(text);
  const auto& checks = doc.at("checks");
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].at("id").get<std::string>(), "z.last");
  EXPECT_EQ(checks[1].at("id").get<std::string>(), "a.first");
  EXPECT_EQ(checks[2].at("id").get<std::string>(), "m.mid");
  EXPECT_EQ(checks[0].at("node").get<std::string>(), "ops@h1");
  EXPECT_FALSE(checks[1].contains("node"));
  EXPECT_EQ(checks[1].at("message").get<std::string>(), "");
  EXPECT_EQ(checks[2].at("node").get<std::string>(), "ops@h2");
  EXPECT_EQ(checks[0].at("severity").get<int>(), 0);
  EXPECT_EQ(checks[1].at("severity").get<int>(), 3);
  EXPECT_EQ(checks[2].at("severity").get<int>(), 7);
  EXPECT_EQ(checks[1].at("status").get<std::string>(), "fail");
  EXPECT_EQ(checks[2].at("status").get<std::string>(), "odd");

  const auto& s = doc.at("summary");
  EXPECT_EQ(s.at("passed").get<int>(), 1);
  EXPECT_EQ(s.at("failed").get<int>(), 1);
  EXPECT_EQ(s.at("warned").get<int>(), 0);
  EXPECT_EQ(s.at("skipped").get<int>(), 0);
  EXPECT_EQ(s.at("total").get<int>(), 3);
}

TEST(JSONReport, StringEscapes) {
  struct Case {
    std::string in;       // message as stored
    std::string written;  // between the quotes in the document
    std::string decoded;  // what a JSON reader gets back
  };
  const Case cases[] = {
      {"a<b>c&d", R"(a\u003cb\u003ec\u0026d)", "a<b>c&d"},
      {"q\"b\\s/", R"(q\"b\\s/)", "q\"b\\s/"},
      {"\n\r\t\b\f", R"(\n\r\t\b\f)", "\n\r\t\b\f"},
      {std::string("\0\x01\x1f", 3) + "\x7f", "\\u0000\\u0001\\u001f\x7f",
       std::string("\0\x01\x1f", 3) + "\x7f"},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"(a\u2028z\u2029)", "a\xe2\x80\xa8z\xe2\x80\xa9"},
      // C1 controls and bidirectional overrides and isolates, which a
      // terminal showing the document raw would act on.
      {"\xc2\x80\xc2\x9b"
       "31m\xc2\x9f",
       R"(\u0080\u009b31m\u009f)",
       "\xc2\x80\xc2\x9b"
       "31m\xc2\x9f"},
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\xaf",
       "\\u202a\\u202e\\u2066\\u2069\xe2\x80\xaf",
       "\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\xaf"},
      {"lone\x9b", R"(lone\ufffd)", "lone\xef\xbf\xbd"},
      {"h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"bad\xff\xfe!", R"(bad\ufffd\ufffd!)", "bad\xef\xbf\xbd\xef\xbf\xbd!"},
      {"cut\xe2\x80", R"(cut\ufffd\ufffd)", "cut\xef\xbf\xbd\xef\xbf\xbd"},
      {"over\xc0\xaf", R"(over\ufffd\ufffd)", "over\xef\xbf\xbd\xef\xbf\xbd"},
      {"sur\xed\xa0\x80", R"(sur\ufffd\ufffd\ufffd)", "sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    Results r;
    r.Checks = {Pass("a.b", "N", "a", c.in, c.in, Severity::Low)};
    const std::string text = json(r);
    EXPECT_NE(text.find("\"message\": \"" + c.written + "\",\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"node\": \"" + c.written + "\"\n"), std::string::npos) << text;
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["checks"][0]["message"].get<std::string>(), c.decoded) << c.written;
  }
}

TEST(JSONReport, DurationSecondsShortestForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string written;
  };
  const Case cases[] = {
      {0ns, "0"},
      {1ns, "1e-9"},
      {500ns, "5e-7"},
      {999ns, "9.99e-7"},
      {1us, "0.000001"},
      {12345ns, "0.000012345"},
      {4ms, "0.004"},
      {1500ms, "1.5"},
      {-1500ms, "-1.5"},
      {100000s, "100000"},
      {std::chrono::nanoseconds(1'000'000'000'000'000'000), "1000000000"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "9223372036.854776"},
  };
  for (const Case& c : cases) {
    Results r;
    r.Duration = c.d;
    const std::string text = json(r);
    EXPECT_NE(text.find("\"duration_seconds\": " + c.written + "\n"), std::string::npos)
        << c.d.count() << "ns:\n"
        << text;
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["summary"]["duration_seconds"].get<double>(), platform::Seconds(c.d))
        << c.written;
  }
}

}  // namespace
}  // namespace inspector
