#include "pkg/inspector/history/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/inspector/report/report.h"
#include "pkg/platform/fd.h"
#include "tests/support/test_support.h"

namespace history {
namespace {

using inspector::CheckResult;
using inspector::Severity;

constexpr std::int64_t kThen = 1797789600;  // 2026-12-20T18:00:00Z
const std::string kHead = "\nChanges since 2026-12-20T18:00:00Z:\n";
const std::string kNone = "\nNo changes since 2026-12-20T18:00:00Z.\n";

CheckResult result(std::string status, std::string id, std::string node, std::string msg,
                   std::string element = "") {
  CheckResult r;
  r.ID = id;
  r.Name = "Name of " + id;
  r.Subsystem = id.substr(0, id.find('.'));
  r.Severity = Severity::High;
  r.Status = std::move(status);
  r.Message = std::move(msg);
  r.Node = std::move(node);
  r.Element = std::move(element);
  return r;
}
CheckResult pass(std::string id, std::string node, std::string msg = "", std::string el = "") {
  return result("pass", std::move(id), std::move(node), std::move(msg), std::move(el));
}
CheckResult fail(std::string id, std::string node, std::string msg = "", std::string el = "") {
  return result("fail", std::move(id), std::move(node), std::move(msg), std::move(el));
}
CheckResult warn(std::string id, std::string node, std::string msg = "") {
  return result("warn", std::move(id), std::move(node), std::move(msg));
}
CheckResult skip(std::string id, std::string node, std::string msg = "") {
  return result("skip", std::move(id), std::move(node), std::move(msg));
}

// Two nodes of devnet, both reached, RQLite and WireGuard judged.
Record devnet(std::int64_t time) {
  Record run;
  run.Time = time;
  run.Environment = "devnet";
  run.Selection.Subsystem = {"all"};
  run.Selection.AllChecks = true;
  run.Judged = {"rqlite", "wireguard"};
  run.Inspected = {"u@h1", "u@h2"};
  run.Reached = {"u@h1", "u@h2"};
  run.EnvironmentNodes = 3;
  for (const char* host : {"h1", "h2"}) {
    RecordedNode n;
    n.User = "u";
    n.Host = host;
    run.Answers.push_back(n);
  }
  return run;
}

// ---- the changes between two runs ----

TEST(Diff, ChangesOfResultsAndNodes) {
  struct Case {
    std::string name;
    std::vector<CheckResult> before, now;
    std::function<void(Record& before, Record& now)> adjust;
    std::string want;
  };
  const auto same = [](Record&, Record&) {};
  const Case cases[] = {
      {"unchanged, messages aside",
       {pass("rqlite.readyz", "u@h1", "ready"), fail("rqlite.quorum", "", "lost")},
       {pass("rqlite.readyz", "u@h1", "ready now"), fail("rqlite.quorum", "", "still lost")},
       same,
       kNone + "  still FAIL  rqlite.quorum: for at least 1h0m0s\n"},
      {"new fail and warn; a new pass or skip is no change",
       {},
       {fail("rqlite.readyz", "u@h1", "not ready"), warn("rqlite.voter", "u@h2", "non-voter"),
        pass("rqlite.version", "u@h1"), skip("rqlite.cross_node", "")},
       same,
       kHead + "   new -> FAIL  rqlite.readyz (u@h1): not ready\n"
               "   new -> WARN  rqlite.voter (u@h2): non-voter\n"},
      {"worse and better, worse first",
       {fail("rqlite.memory", "u@h1"), pass("rqlite.readyz", "u@h1"),
        warn("rqlite.goroutines", "u@h2"), warn("rqlite.fsm_pending", "u@h2")},
       {warn("rqlite.memory", "u@h1", "heap=600MB"), warn("rqlite.readyz", "u@h1", "x"),
        fail("rqlite.goroutines", "u@h2", "n=2000"),
        pass("rqlite.fsm_pending", "u@h2", "pending=0")},
       same,
       kHead + "    OK -> WARN  rqlite.readyz (u@h1): x\n"
               "  WARN -> FAIL  rqlite.goroutines (u@h2): n=2000\n"
               "  FAIL -> WARN  rqlite.memory (u@h1): heap=600MB\n"
               "  WARN -> OK    rqlite.fsm_pending (u@h2): pending=0\n"},
      {"resolved shows the earlier message; a pass gone is no change",
       {fail("rqlite.readyz", "u@h2", "not ready"), pass("rqlite.version", "u@h2")},
       {},
       same,
       kHead + "  FAIL -> gone  rqlite.readyz (u@h2): not ready\n"},
      {"to and from skip is changed, between worse and better",
       {pass("rqlite.readyz", "u@h1"), skip("rqlite.cross_node", "", "one node"),
        fail("rqlite.quorum", "")},
       {skip("rqlite.readyz", "u@h1", "no answer"), fail("rqlite.cross_node", "", "split"),
        pass("rqlite.quorum", "")},
       same,
       kHead + "    OK -> SKIP  rqlite.readyz (u@h1): no answer\n"
               "  SKIP -> FAIL  rqlite.cross_node: split\n"
               "  FAIL -> OK    rqlite.quorum\n"},
      {"outside either run's selection: neither resolved nor new",
       {fail("olric.active", "u@h1"), fail("rqlite.readyz", "u@h2"), fail("rqlite.quorum", "")},
       {fail("ipfs.active", "u@h1"), pass("rqlite.quorum", "")},
       [](Record& before, Record& now) {
         before.Judged = {"olric", "rqlite"};
         now.Judged = {"ipfs", "rqlite"};
         now.Inspected = {"u@h1"};
         now.Reached = {"u@h1"};
         now.Selection.Exclude = {"h2"};
       },
       kHead + "  FAIL -> OK    rqlite.quorum\n"
               "  (3 results outside the other run's selection not compared)\n"},
      {"matched by element: each peer with its own, whatever the messages",
       {fail("wireguard.handshake", "u@h1", "age=400s", "peerA"),
        pass("wireguard.handshake", "u@h1", "age=30s", "peerB")},
       {pass("wireguard.handshake", "u@h1", "age=20s", "peerA"),
        fail("wireguard.handshake", "u@h1", "age=500s", "peerB")},
       same,
       kHead + "    OK -> FAIL  wireguard.handshake (u@h1): age=500s\n"
               "  FAIL -> OK    wireguard.handshake (u@h1): age=20s\n"},
      {"one key for several results: matched by message",
       {fail("rqlite.node_reachable", "u@h1", "n2 unreachable"),
        fail("rqlite.node_reachable", "u@h1", "n3 unreachable")},
       {fail("rqlite.node_reachable", "u@h1", "n3 unreachable")},
       same,
       kHead + "  FAIL -> gone  rqlite.node_reachable (u@h1): n2 unreachable\n"
               "  still FAIL  rqlite.node_reachable (u@h1): for at least 1h0m0s\n"},
      {"a node new in the inventory and one gone from it",
       {pass("rqlite.readyz", "u@h2")},
       {fail("rqlite.readyz", "u@h3", "not ready")},
       [](Record&, Record& now) {
         now.Inspected = now.Reached = {"u@h1", "u@h3"};
       },
       kHead + "  node u@h3: appeared\n"
               "  node u@h2: disappeared\n"
               "  (2 results outside the other run's selection not compared)\n"},
      {"nodes left out by a selection neither appear nor disappear",
       {},
       {},
       [](Record& before, Record& now) {
         before.Selection.Hosts = {"h1"};
         before.Inspected = before.Reached = {"u@h1"};
         now.Selection.Exclude = {"u@h1"};
         now.Inspected = now.Reached = {"u@h2"};
       },
       kNone},
      {"reach lost and regained; skips and results gone fold into the node's line",
       {pass("rqlite.readyz", "u@h1"), pass("wireguard.interface", "u@h1"),
        fail("rqlite.memory", "u@h1"), skip("rqlite.readyz", "u@h2", "not reached over SSH"),
        skip("rqlite.voter", "u@h2")},
       {skip("rqlite.readyz", "u@h1", "not reached over SSH"),
        fail("wireguard.interface", "u@h1", "not reached over SSH"), pass("rqlite.readyz", "u@h2"),
        warn("rqlite.voter", "u@h2", "non-voter")},
       [](Record& before, Record& now) {
         before.Reached = {"u@h1"};
         now.Reached = {"u@h2"};
       },
       kHead + "    OK -> FAIL  wireguard.interface (u@h1): not reached over SSH\n"
               "  node u@h1: no longer reached\n"
               "  node u@h2: reached again\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record before = devnet(kThen);
    Record now = devnet(kThen + 3600);
    before.Checks = c.before;
    now.Checks = c.now;
    c.adjust(before, now);
    EXPECT_EQ(RenderChangesTable(Diff(before, now), "last.json"), c.want);
  }
}

// A plain report knows no time, selection or nodes: it is named by its
// file, gives no node changes, and its results of nodes not inspected now
// are not resolved.
TEST(Diff, AgainstAPlainReport) {
  Record before;
  before.Report = true;
  before.Checks = {fail("rqlite.readyz", "u@h1", "not ready"), fail("rqlite.readyz", "u@h9"),
                   fail("olric.active", "u@h2")};
  Record now = devnet(kThen);
  now.Checks = {pass("rqlite.readyz", "u@h1", "ready"), fail("wireguard.mesh", "", "pair missing")};
  EXPECT_EQ(RenderChangesTable(Diff(before, now), "re\x1bport.json"),
            "\nChanges since re\\x1bport.json:\n"
            "   new -> FAIL  wireguard.mesh: pair missing\n"
            "  FAIL -> OK    rqlite.readyz (u@h1): ready\n"
            "  (2 results outside the other run's selection not compared)\n");
}

TEST(Diff, JSONMemberInTheReport) {
  Record before = devnet(kThen);
  before.Checks = {fail("rqlite.readyz", "u@h2", "a<b"), pass("rqlite.quorum", "")};
  Record now = devnet(kThen + 60);
  now.Reached = {"u@h2"};
  now.Checks = {fail("rqlite.quorum", "", "lost"),
                fail("wireguard.handshake", "u@h1", "age=500s", "peer\x01")};
  inspector::Results results;
  results.Checks = now.Checks;
  inspector::ReportOptions options;
  options.only = {"pass"};
  options.changes = RenderChangesJSON(Diff(before, now));
  std::ostringstream out;
  inspector::PrintJSON(results, out, options);
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"summary\": {\n"
            "    \"passed\": 0,\n"
            "    \"failed\": 2,\n"
            "    \"warned\": 0,\n"
            "    \"skipped\": 0,\n"
            "    \"total\": 2,\n"
            "    \"duration_seconds\": 0\n"
            "  },\n"
            "  \"checks\": [],\n"
            "  \"changes\": {\n"
            "    \"since\": \"2026-12-20T18:00:00Z\",\n"
            "    \"since_unix\": 1797789600,\n"
            "    \"results\": [\n"
            "      {\n"
            "        \"change\": \"worse\",\n"
            "        \"id\": \"rqlite.quorum\",\n"
            "        \"name\": \"Name of rqlite.quorum\",\n"
            "        \"subsystem\": \"rqlite\",\n"
            "        \"severity\": 2,\n"
            "        \"was\": \"pass\",\n"
            "        \"status\": \"fail\",\n"
            "        \"message\": \"lost\"\n"
            "      },\n"
            "      {\n"
            "        \"change\": \"new\",\n"
            "        \"id\": \"wireguard.handshake\",\n"
            "        \"name\": \"Name of wireguard.handshake\",\n"
            "        \"subsystem\": \"wireguard\",\n"
            "        \"severity\": 2,\n"
            "        \"was\": null,\n"
            "        \"status\": \"fail\",\n"
            "        \"message\": \"age=500s\",\n"
            "        \"node\": \"u@h1\",\n"
            "        \"element\": \"peer\\u0001\"\n"
            "      },\n"
            "      {\n"
            "        \"change\": \"resolved\",\n"
            "        \"id\": \"rqlite.readyz\",\n"
            "        \"name\": \"Name of rqlite.readyz\",\n"
            "        \"subsystem\": \"rqlite\",\n"
            "        \"severity\": 2,\n"
            "        \"was\": \"fail\",\n"
            "        \"status\": null,\n"
            "        \"message\": \"a\\u003cb\",\n"
            "        \"node\": \"u@h2\"\n"
            "      }\n"
            "    ],\n"
            "    \"nodes\": [\n"
            "      {\n"
            "        \"change\": \"unreached\",\n"
            "        \"node\": \"u@h1\"\n"
            "      }\n"
            "    ],\n"
            "    \"not_compared\": 0\n"
            "  }\n"
            "}\n");

  // Without changes, and against a report: no time, empty lists.
  Record report;
  report.Report = true;
  EXPECT_EQ(RenderChangesJSON(Diff(report, devnet(kThen))),
            "{\n"
            "    \"since\": null,\n"
            "    \"since_unix\": null,\n"
            "    \"results\": [],\n"
            "    \"nodes\": [],\n"
            "    \"not_compared\": 0\n"
            "  }");
}

// ---- what a run judged ----

TEST(JudgedSubsystems, FollowTheRegisteredCheckers) {
  auto none = [](const inspector::ClusterData&, const inspector::Expectations&) {
    return std::vector<CheckResult>{};
  };
  inspector::RegisterChecker({{"rqlite"}, none});
  inspector::RegisterChecker({{"ssh"}, none, true, true});
  inspector::RegisterChecker({{"wireguard", "wg"}, none, true});
  inspector::RegisterChecker({{"olric"}, none, true});
  struct Case {
    std::vector<std::string> subsystems;
    bool all_checks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, false, {"rqlite"}},
      {{"all"}, true, {"olric", "rqlite", "ssh", "wireguard"}},
      {{"wg"}, false, {}},
      {{"wg"}, true, {"ssh", "wireguard"}},
      {{"rqlite", "olric"}, true, {"olric", "rqlite", "ssh"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgedSubsystems(c.subsystems, c.all_checks), c.want)
        << testing::PrintToString(c.subsystems) << " all_checks=" << c.all_checks;
  }
}

// ---- records ----

class Records : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.OK()) << tmp_.error(); }
  std::string path(const std::string& name) const { return (tmp_.path() / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  testsupport::TempDir tmp_{"history-test"};
};

TEST_F(Records, WrittenWholeWithMode0600AndReadBack) {
  Record run = devnet(kThen);
  run.Selection = {{"rqlite", "wg"}, {"10.0.*"}, {"u@h3"}, {"fail", "warn"}, true, std::nullopt};
  run.Reached = {"u@h1"};
  run.Checks = {fail("wireguard.handshake", "u@h1", "age=500s", "peerA"),
                pass("rqlite.quorum", "", "ok \xff")};
  const std::string file = path("last.json");
  write("last.json", "an older record");
  ASSERT_EQ(WriteRecord(file, run), std::nullopt);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"last.json"}) << "no temporary file left";

  const std::string text = testsupport::ReadFile(file);
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc["format"], "velmo-inspect-record");
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["time"], "2026-12-20T18:00:00Z");
  EXPECT_EQ(doc["time_unix"], kThen);
  EXPECT_EQ(doc["checks"][1].dump(), R"({"id":"rqlite.quorum","name":"Name of rqlite.quorum",)"
                                     R"("subsystem":"rqlite","severity":2,"status":"pass",)"
                                     "\"message\":\"ok \xef\xbf\xbd\"}");

  platform::Result<Record> back = ReadRecord(file);
  ASSERT_TRUE(back.OK()) << back.error().message;
  const Record& r = back.value();
  EXPECT_FALSE(r.Report);
  EXPECT_EQ(r.Time, kThen);
  EXPECT_EQ(r.Environment, "devnet");
  EXPECT_EQ(r.Selection.Subsystem, run.Selection.Subsystem);
  EXPECT_EQ(r.Selection.Hosts, run.Selection.Hosts);
  EXPECT_EQ(r.Selection.Exclude, run.Selection.Exclude);
  EXPECT_EQ(r.Selection.Only, run.Selection.Only);
  EXPECT_TRUE(r.Selection.AllChecks);
  EXPECT_EQ(r.Judged, run.Judged);
  EXPECT_EQ(r.Inspected, run.Inspected);
  EXPECT_EQ(r.Reached, run.Reached);
  ASSERT_EQ(r.Checks.size(), 2u);
  EXPECT_EQ(r.Checks[0].Element, "peerA");
  EXPECT_EQ(r.Checks[0].Severity, Severity::High);
  EXPECT_EQ(r.Checks[1].Node, "");
  EXPECT_EQ(r.Checks[1].Message, "ok \xef\xbf\xbd");
  // The repaired text matches the result it came from: nothing changed.
  EXPECT_EQ(RenderChangesTable(Diff(r, run), ""), kNone);
}

// What the calls answered comes back byte for byte, text that is not UTF-8
// (and a NUL) too, with every field of how each call ended.
TEST_F(Records, AnswersComeBackByteForByte) {
  using inspector::SSHResult;
  Record run = devnet(kThen);
  RecordedNode& n = run.Answers[0];
  n.Role = "nameserver";
  n.Line = 7;
  n.KeyLogin = true;
  n.Probes = {"rqlite", "olric", "ipfs"};
  n.Answers.OneCall = true;
  n.Answers.Token = "0123456789abcdef0123456789abcdef";
  n.Answers.ProbeLimit = std::chrono::seconds(10);
  SSHResult whole;
  whole.Stdout = std::string("line\n\xff\xfe\0 nul", 13);
  whole.Stderr = "warning: \x80";
  SSHResult cut;
  cut.ExitCode = -1;
  cut.End = platform::ProcessEnd::kSignaled;
  cut.Err = platform::Error{"deadline exceeded"};
  cut.DeadlineExceeded = true;
  cut.Cut = inspector::AnswerCut::kDeadline;
  SSHResult not_run;
  not_run.ExitCode = 255;
  not_run.End = platform::ProcessEnd::kNotStarted;
  not_run.Err = platform::Error{"not run: \xc3"};
  not_run.OutputExceeded = true;
  not_run.Interrupted = true;
  not_run.Cut = inspector::AnswerCut::kOutputBound;
  not_run.NotRun = true;
  n.Answers.Results = {whole, cut, not_run};
  run.Selection.Shard = inspector::Shard{2, 5};

  const std::string file = write("rec.json", RenderRecord(run));
  platform::Result<Record> back = ReadRecord(file);
  ASSERT_TRUE(back.OK()) << back.error().message;
  const Record& r = back.value();
  EXPECT_EQ(r.Version, 2);
  EXPECT_EQ(r.EnvironmentNodes, 3u);
  ASSERT_TRUE(r.Selection.Shard.has_value());
  EXPECT_EQ(r.Selection.Shard->Index, 2u);
  EXPECT_EQ(r.Selection.Shard->Count, 5u);
  ASSERT_EQ(r.Answers.size(), 2u);
  const RecordedNode& m = r.Answers[0];
  EXPECT_EQ(m.Name(), "u@h1");
  EXPECT_EQ(m.Role, "nameserver");
  EXPECT_EQ(m.Line, 7u);
  EXPECT_TRUE(m.KeyLogin);
  EXPECT_EQ(m.Probes, n.Probes);
  EXPECT_TRUE(m.Answers.OneCall);
  EXPECT_EQ(m.Answers.Token, n.Answers.Token);
  EXPECT_EQ(m.Answers.ProbeLimit, std::chrono::seconds(10));
  ASSERT_EQ(m.Answers.Results.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const SSHResult& a = n.Answers.Results[i];
    const SSHResult& b = m.Answers.Results[i];
    EXPECT_EQ(b.Stdout, a.Stdout) << i;
    EXPECT_EQ(b.Stderr, a.Stderr) << i;
    EXPECT_EQ(b.ExitCode, a.ExitCode) << i;
    EXPECT_EQ(b.End, a.End) << i;
    EXPECT_EQ(b.Err.has_value(), a.Err.has_value()) << i;
    if (a.Err && b.Err) {
      EXPECT_EQ(b.Err->message, a.Err->message) << i;
    }
    EXPECT_EQ(b.DeadlineExceeded, a.DeadlineExceeded) << i;
    EXPECT_EQ(b.OutputExceeded, a.OutputExceeded) << i;
    EXPECT_EQ(b.Interrupted, a.Interrupted) << i;
    EXPECT_EQ(b.Cut, a.Cut) << i;
    EXPECT_EQ(b.NotRun, a.NotRun) << i;
  }
  EXPECT_FALSE(r.Answers[1].KeyLogin);
  EXPECT_TRUE(r.Answers[1].Answers.Results.empty());
}

// A record of version 1 (no answers) is still read, for --since.
TEST_F(Records, VersionOneIsStillRead) {
  const std::string v1 = write("v1.json", R"({"format": "velmo-inspect-record", "version": 1,
      "time": "2026-12-20T18:00:00Z", "time_unix": 1797789600, "environment": "devnet",
      "selection": {"subsystem": ["all"], "hosts": [], "exclude": [], "only": [], "all_checks": false},
      "judged": ["rqlite"], "nodes": {"inspected": ["u@h1"], "reached": ["u@h1"]},
      "checks": [{"id": "rqlite.readyz", "name": "n", "subsystem": "rqlite", "severity": 3,
                  "status": "fail", "message": "m", "node": "u@h1"}]})");
  platform::Result<Record> r = ReadRecord(v1);
  ASSERT_TRUE(r.OK()) << r.error().message;
  EXPECT_EQ(r.value().Version, 1);
  EXPECT_TRUE(r.value().Answers.empty());
  EXPECT_EQ(r.value().Checks.size(), 1u);
}

// Answers are outside input: each bound and rule holds, or the record is
// refused with the member at fault.
TEST_F(Records, HostileAnswersAreRefused) {
  using json = nlohmann::ordered_json;
  Record run = devnet(kThen);
  RecordedNode& n = run.Answers[0];
  n.Probes = {"rqlite"};
  n.Answers.OneCall = true;
  n.Answers.Token = "0123456789abcdef0123456789abcdef";
  n.Answers.Results.emplace_back();
  const json good = json::parse(RenderRecord(run));
  ASSERT_TRUE(ParseRecord(good.dump()).OK()) << ParseRecord(good.dump()).error().message;

  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string want;
  };
  const std::string call = "malformed record: answers[0].calls[0].";
  const Case cases[] = {
      {"output past the bound",
       [](json& d) { d["answers"][0]["calls"][0]["stdout"] = std::string((16u << 20) + 1, 'x'); },
       call + "stdout is longer than 16 MiB"},
      {"standard error past its bound",
       [](json& d) {
         d["answers"][0]["calls"][0]["stderr"] = {{"hex", std::string(2 * (64u << 10) + 2, 'a')}};
       },
       call + "stderr is longer than 64 KiB"},
      {"odd hex",
       [](json& d) {
         d["answers"][0]["calls"][0]["stdout"] = {{"hex", "abc"}};
       },
       call + "stdout is not lower-case hex digits in pairs"},
      {"hex and more",
       [](json& d) {
         d["answers"][0]["calls"][0]["stdout"] = {{"hex", "ab"}, {"x", 1}};
       },
       call + "stdout is not a string nor {\"hex\": ...}"},
      {"status out of range", [](json& d) { d["answers"][0]["calls"][0]["exit_code"] = 256; },
       call + "exit_code is not an integer from -1 to 255"},
      {"status not a number", [](json& d) { d["answers"][0]["calls"][0]["exit_code"] = "0"; },
       call + "exit_code is not an integer from -1 to 255"},
      {"unknown end", [](json& d) { d["answers"][0]["calls"][0]["end"] = "exploded"; },
       call + "end is not a known word"},
      {"unknown cut", [](json& d) { d["answers"][0]["calls"][0]["cut"] = "snipped"; },
       call + "cut is not a known word"},
      {"flag missing", [](json& d) { d["answers"][0]["calls"][0].erase("not_run"); },
       call + "not_run is missing"},
      {"error not text", [](json& d) { d["answers"][0]["calls"][0]["error"] = 5; },
       call + "error is not a string nor {\"hex\": ...}"},
      {"more calls than probes",
       [](json& d) {
         for (int i = 0; i < 6; ++i)
           d["answers"][0]["calls"].push_back(d["answers"][0]["calls"][0]);
       },
       "malformed record: answers[0].calls has more than 6 calls"},
      {"token not hex", [](json& d) { d["answers"][0]["token"] = "../../etc/passwd"; },
       "malformed record: answers[0].token is not 32 lower-case hex digits"},
      {"control character in a host", [](json& d) { d["answers"][0]["host"] = "h1\x1b[2J"; },
       "malformed record: answers[0].host holds a control character"},
      {"@ in a host", [](json& d) { d["answers"][0]["host"] = "u@h1"; },
       "malformed record: answers[0].host holds an @"},
      {"empty user", [](json& d) { d["answers"][0]["user"] = ""; },
       "malformed record: answers[0].user is empty"},
      {"login of another kind", [](json& d) { d["answers"][0]["login"] = "agent"; },
       "malformed record: answers[0].login is not key or password"},
      {"transport of another kind", [](json& d) { d["answers"][0]["transport"] = "mosh"; },
       "malformed record: answers[0].transport is not \"one call\" or \"call per probe\""},
      {"probe limit negative", [](json& d) { d["answers"][0]["probe_limit_seconds"] = -1; },
       "malformed record: answers[0].probe_limit_seconds is not an integer from 0 to 1073741824"},
      {"answers missing", [](json& d) { d.erase("answers"); },
       "malformed record: answers is missing"},
      {"answers not a list", [](json& d) { d["answers"] = json::object(); },
       "malformed record: answers is not a list"},
      {"a node not inspected", [](json& d) { d["answers"][1]["host"] = "h9"; },
       "malformed record: answers[1] is of a node not inspected, or twice"},
      {"a node twice", [](json& d) { d["answers"][1] = d["answers"][0]; },
       "malformed record: answers[1] is of a node not inspected, or twice"},
      {"a node without answers", [](json& d) { d["answers"].erase(1); },
       "malformed record: answers of 1 nodes, not of the 2 inspected"},
      {"more nodes than the environment", [](json& d) { d["environment_nodes"] = 1; },
       "malformed record: more nodes inspected than environment_nodes"},
      {"shard out of range", [](json& d) { d["selection"]["shard"] = "3/3"; },
       "malformed record: selection.shard is not null nor K/N"},
  };
  for (const Case& c : cases) {
    json doc = good;
    c.edit(doc);
    platform::Result<Record> r = ParseRecord(doc.dump());
    ASSERT_FALSE(r.OK()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST_F(Records, WriteFailureLeavesNothing) {
  const std::string missing = path("no/such/dir/last.json");
  std::optional<platform::Error> e = WriteRecord(missing, devnet(kThen));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message,
            "create temporary file in " + path("no/such/dir") + ": No such file or directory");

  std::filesystem::create_directory(path("taken"));
  e = WriteRecord(path("taken"), devnet(kThen));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "not a regular file (a directory)");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"taken"});
}

// A record takes the place of a regular file or of nothing, in a directory
// that takes a new file: anything else is refused by the check before a
// run and by the write, which leaves it as it was. A device node only as
// root, in the test's own directory.
TEST_F(Records, OnlyRegularFilesAreReplaced) {
  std::filesystem::create_directory(path("dir"));
  write("file", "not a directory");
  write("old.json", "an older record");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(path("old.json"), path("link"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = path("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod(path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  }

  struct Case {
    std::string target, want;  // want empty: accepted
  };
  std::vector<Case> cases = {
      {path("new.json"), ""},
      {path("old.json"), ""},
      {path("none/new.json"),
       "create temporary file in " + path("none") + ": No such file or directory"},
      {path("file/new.json"), "create temporary file in " + path("file") + ": Not a directory"},
      {path("dir"), "not a regular file (a directory)"},
      {path("fifo"), "not a regular file (a FIFO)"},
      {path("sock"), "not a regular file (a socket)"},
      {path("link"),
       "a symbolic link; give the file it points to (the record would replace the link)"},
  };
  if (root) cases.push_back({path("null"), "not a regular file (a character device)"});
  const std::vector<std::string> before = testsupport::NamesIn(tmp_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<platform::Error> checked = CheckRecordTarget(c.target);
    EXPECT_EQ(checked ? checked->message : "", c.want);
    EXPECT_EQ(testsupport::NamesIn(tmp_.path()), before) << "the check changed the directory";
    if (c.want.empty()) continue;
    std::optional<platform::Error> written = WriteRecord(c.target, devnet(kThen));
    EXPECT_EQ(written ? written->message : "", c.want);
    EXPECT_EQ(testsupport::NamesIn(tmp_.path()), before);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testsupport::ReadFile(path("old.json")), "an older record");
  if (root) {
    ASSERT_EQ(::lstat(path("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  } else {
    GTEST_SKIP() << "not root: no device node made, that case not run";
  }
}

// The check and the write remove the temporary files a killed writer left
// beside the same target, and nothing else: not those a live writer holds
// locked, not other names, not what is no regular file.
TEST_F(Records, StaleTemporaryFilesOfTheTargetAreRemoved) {
  for (const auto& check : std::vector<std::function<void(const std::string&)>>{
           [](const std::string& target) { EXPECT_EQ(CheckRecordTarget(target), std::nullopt); },
           [](const std::string& target) {
             EXPECT_EQ(WriteRecord(target, devnet(kThen)), std::nullopt);
           }}) {
    const testsupport::TempDir dir("history-stale");
    ASSERT_TRUE(dir.OK());
    const auto at = [&](const std::string& name) { return (dir.path() / name).string(); };
    for (const char* name :
         {".rec.json.AbC123", ".rec.json.zz9999", ".rec.json.held00", ".rec.json.abc12",
          ".rec.json.abc1234", ".rec.json.ab-123", ".other.json.abc123", "rec.json.abc123"}) {
      std::ofstream(at(name)) << "{";
    }
    std::filesystem::create_directory(at(".rec.json.dir123"));
    std::filesystem::create_symlink(at("rec.json.abc123"), at(".rec.json.lnk123"));
    platform::UniqueFd held(::open(at(".rec.json.held00").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    check(at("rec.json"));
    std::vector<std::string> want = {".other.json.abc123", ".rec.json.ab-123", ".rec.json.abc12",
                                     ".rec.json.abc1234",  ".rec.json.dir123", ".rec.json.held00",
                                     ".rec.json.lnk123",   "rec.json.abc123"};
    if (std::filesystem::exists(at("rec.json"))) want.push_back("rec.json");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(testsupport::NamesIn(dir.path()), want);
  }
}

// A file past the bound is refused from its size, unread (a sparse file
// of 300 MB: inotify sees no read of it).
TEST_F(Records, LargeFilesAreRefusedUnread) {
  const std::string big = write("big.json", "{");
  std::filesystem::resize_file(big, std::uintmax_t{300} << 20);
  platform::UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(events.valid());
  ASSERT_GE(::inotify_add_watch(events.get(), big.c_str(), IN_ACCESS), 0);
  platform::Result<Record> r = ReadRecord(big);
  ASSERT_FALSE(r.OK());
  EXPECT_EQ(r.error().message, "larger than 256 MiB");
  char buf[4096];
  EXPECT_LT(::read(events.get(), buf, sizeof buf), 0) << "the file was read";
}

// A --format=json report as the tool prints it, with and without the lines
// before the document.
TEST_F(Records, PlainReportsAreRead) {
  inspector::Results results;
  results.Checks = {fail("rqlite.readyz", "u@h1", "not <ready>"), pass("rqlite.quorum", "")};
  std::ostringstream doc;
  inspector::PrintJSON(results, doc);
  inspector::Results empty;
  std::ostringstream none;
  inspector::PrintJSON(empty, none);

  struct Case {
    std::string name, text;
    std::size_t checks;
  };
  const Case cases[] = {
      {"bare", doc.str(), 2},
      {"headline", "Inspecting 2 devnet nodes [rqlite]...\n\n" + doc.str(), 2},
      {"verbose",
       "Inspecting 2 devnet nodes...\n\nCollecting data from 2 nodes (timeout: 30s)...\n"
       "Collection complete in 0.1s\n\n" +
           doc.str(),
       2},
      {"no checks ran", none.str(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<Record> r = ReadRecord(write("report.json", c.text));
    ASSERT_TRUE(r.OK()) << r.error().message;
    EXPECT_TRUE(r.value().Report);
    ASSERT_EQ(r.value().Checks.size(), c.checks);
    if (c.checks > 0) {
      EXPECT_EQ(r.value().Checks[0].Message, "not <ready>");
      EXPECT_EQ(r.value().Checks[0].Node, "u@h1");
      EXPECT_EQ(r.value().Checks[1].Status, "pass");
    }
  }
}

TEST_F(Records, RejectedFilesSayWhy) {
  inspector::Results results;
  results.Checks = {fail("rqlite.readyz", "u@h1"), pass("rqlite.quorum", "")};
  inspector::ReportOptions only_fail;
  only_fail.only = {"fail"};
  std::ostringstream filtered;
  inspector::PrintJSON(results, filtered, only_fail);
  const std::string record = RenderRecord(devnet(kThen));

  std::filesystem::create_directory(path("dir"));
  struct Case {
    std::string name, file, want;
  };
  const Case cases[] = {
      {"missing", path("absent.json"), "open: No such file or directory"},
      {"directory", path("dir"), "open: Is a directory"},
      {"empty", write("a", ""), "empty file"},
      {"headline alone", write("b", "Inspecting 3 devnet nodes...\n\n"),
       "no JSON document after the headline"},
      {"table", write("c", "Inspecting 3 devnet nodes...\n\n## RQLITE\n"),
       "no JSON document after the headline"},
      {"not JSON", write("d", "hello"), "not JSON (syntax error at byte 1)"},
      {"trailing text", write("e", "{} x"), "not JSON (syntax error at byte 4)"},
      {"number out of range",
       write("e2", R"({"format": "velmo-inspect-record", "version": 1e999})"),
       "not JSON (a number out of range)"},
      {"truncated", write("f", record.substr(0, record.size() / 2)),
       "truncated JSON (it ends at byte " + std::to_string(record.size() / 2) + ")"},
      {"foreign array", write("g", "[1, 2]"), "not a record of --save nor a --format=json report"},
      {"foreign object", write("h", R"({"summary": "x", "checks": []})"),
       "not a record of --save nor a --format=json report"},
      {"foreign format", write("i", R"({"format": "other", "version": 1})"),
       "not a record of --save nor a --format=json report"},
      {"newer record", write("j", R"({"format": "velmo-inspect-record", "version": 3})"),
       "record version 3 is newer than this program reads (2)"},
      {"record without nodes",
       write("k", R"({"format": "velmo-inspect-record", "version": 1, "time_unix": 5,
                      "environment": "devnet", "judged": [], "checks": [],
                      "selection": {"subsystem": [], "hosts": [], "exclude": [], "only": [],
                                    "all_checks": false}})"),
       "malformed record: nodes is missing"},
      {"bad status", write("l", R"({"summary": {"total": 1}, "checks": [{"id": "a.b", "name": "n",
                                   "subsystem": "a", "severity": 1, "status": 3, "message": ""}]})"),
       "malformed report: checks[0].status is not a string"},
      {"bad severity", write("m", R"({"summary": {"total": 1}, "checks": [{"id": "a.b", "name": "n",
                                     "subsystem": "a", "severity": 7, "status": "pass", "message": ""}]})"),
       "malformed report: checks[0].severity is not a severity (0 to 3)"},
      {"filtered report", write("n", filtered.str()),
       "the report lists only 1 of its 2 results (written with --only)"},
      {"key twice", write("o", R"({"format": "velmo-inspect-record", "version": 1, "version": 2})"),
       "duplicate key \"version\" in one object"},
      {"key twice in a result",
       write(
           "p",
           R"({"summary": {"total": 1}, "checks": [{"id": "a.b", "status": "pass", "status": "fail"}]})"),
       "duplicate key \"status\" in one object"},
      {"hostile key twice",
       write("q", "{\"" + std::string(70, 'k') + "\\u001b\": 1, \"" + std::string(70, 'k') +
                      "\\u001b\": 2}"),
       "duplicate key \"" + std::string(64, 'k') + "\"... in one object"},
  };
  for (const Case& c : cases) {
    platform::Result<Record> r = ReadRecord(c.file);
    ASSERT_FALSE(r.OK()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

}  // namespace
}  // namespace history
