#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/inspector/checks/rqlite.h"
#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/unicode.h"
#include "tests/support/test_support.h"

namespace inspector {

namespace {

SSHResult ok(std::string out) {
  SSHResult r;
  r.Stdout = std::move(out);
  return r;
}

SSHResult failed(std::string out, std::int64_t code) {
  SSHResult r;
  r.Stdout = std::move(out);
  r.ExitCode = code;
  r.Err = platform::Error{fmt::format("exit status {}", code)};
  return r;
}

// ---- RQLite probe ----

TEST(RQLiteCommand, ExactText) {
  const std::string want =
      "\n"
      R"(SEP="===INSPECTOR_SEP===")"
      "\n"
      R"(echo "$SEP")"
      "\n"
      R"(curl -sf http://localhost:5001/status 2>/dev/null || echo '{"error":"unreachable"}')"
      "\n"
      R"(echo "$SEP")"
      "\n"
      R"(curl -sf 'http://localhost:5001/nodes?nonvoters' 2>/dev/null || echo '{"error":"unreachable"}')"
      "\n"
      R"(echo "$SEP")"
      "\n"
      R"(curl -sf http://localhost:5001/readyz 2>/dev/null; echo "EXIT:$?")"
      "\n"
      R"(echo "$SEP")"
      "\n"
      R"(curl -sf http://localhost:5001/debug/vars 2>/dev/null || echo '{"error":"unreachable"}')"
      "\n";
  EXPECT_EQ(kRQLiteCommand.size(), 408u);
  EXPECT_EQ(kRQLiteCommand, want);
}

// The output as the remote command prints it: `parts[0]` before the first
// separator, then each further part on the lines after a separator line.
std::string joined(const std::vector<std::string>& parts) {
  std::string out = parts.at(0);
  for (std::size_t i = 1; i < parts.size(); ++i) out += "\n===INSPECTOR_SEP===\n" + parts[i];
  return std::string(platform::TrimSpace(out));
}

// The record in one line: parsed parts (status by its node ID, the member
// count, readiness) and then the four raw texts.
std::string dump(const RQLiteData& d) {
  const std::string status = d.Status ? d.Status->NodeID : "-";
  const std::string nodes = d.Nodes ? std::to_string(d.Nodes->size()) : "-";
  const std::string readyz =
      d.Readyz ? fmt::format("{}/{}", d.Readyz->Ready ? "ready" : "not-ready", d.Readyz->RawBody)
               : "-";
  return fmt::format("resp={} status={} nodes={} readyz={} | S[{}] N[{}] D[{}] R[{}]", d.Responsive,
                     status, nodes, readyz, d.StatusRaw, d.NodesRaw, d.DebugRaw, d.ReadyzRaw);
}

const std::string kStatus = R"({"store":{"node_id":"n1"}})";
const std::string kNodes = R"({"n1":{"reachable":true},"n2":{"reachable":false}})";
const std::string kReady = "[+]node ok\n[+]leader ok\n[+]store ok\nEXIT:0";
const std::string kDebug = R"({"memstats":{}})";
const std::string kFallback = R"({"error":"unreachable"})";
const std::string kEmptyRecord = "resp=false status=- nodes=- readyz=- | S[] N[] D[] R[]";

TEST(RQLiteProbe, Sections) {
  const std::string healthy =
      fmt::format("resp=true status=n1 nodes=2 readyz=ready/{} | S[{}] N[{}] D[{}] R[]", kReady,
                  kStatus, kNodes, kDebug);
  const std::string complete = joined({"", kStatus, kNodes, kReady, kDebug});
  const struct {
    const char* name;
    SSHResult run;
    std::string want;
  } cases[] = {
      {"healthy", ok(complete), healthy},
      {"banner before the first separator",
       ok(joined({"Welcome!\nLast login: today", kStatus, kNodes, kReady, kDebug})), healthy},
      {"failed run with complete output", failed(complete, 1), healthy},
      {"failed run without output", failed("", 255), kEmptyRecord},
      {"killed by the deadline without output", failed("", -1), kEmptyRecord},
      {"four sections", ok(joined({"", kStatus, kNodes, kReady})), kEmptyRecord},
      {"failed run with partial output", failed(joined({"", kStatus, kNodes}), -1), kEmptyRecord},
      {"no separator", ok("hello"), kEmptyRecord},
      {"sections after the fifth are ignored",
       ok(joined({"", kStatus, kNodes, kReady, "part", "rest"})),
       fmt::format("resp=true status=n1 nodes=2 readyz=ready/{} | S[{}] N[{}] D[part] R[]", kReady,
                   kStatus, kNodes)},
      {"status unreachable, member list still read",
       ok(joined({"", kFallback, kNodes, "EXIT:7", kFallback})),
       fmt::format("resp=false status=- nodes=2 readyz=not-ready/EXIT:7 | S[{0}] N[{1}] D[{0}] R[]",
                   kFallback, kNodes)},
      {"status broken off before the fallback",
       ok(joined({"", R"({"store":{"no)" + kFallback, kNodes, kReady, kDebug})),
       fmt::format(
           R"(resp=false status=- nodes=2 readyz=ready/{} | S[{{"store":{{"no{}] N[{}] D[{}] R[])",
           kReady, kFallback, kNodes, kDebug)},
      {"status not JSON", ok(joined({"", "<html>502</html>", kNodes, kReady, kDebug})),
       fmt::format(
           "resp=true status=- nodes=2 readyz=ready/{} | S[<html>502</html>] N[{}] D[{}] R[]",
           kReady, kNodes, kDebug)},
      {"status empty", ok(joined({"", "", kNodes, kReady, kDebug})),
       fmt::format("resp=false status=- nodes=2 readyz=ready/{} | S[] N[{}] D[{}] R[]", kReady,
                   kNodes, kDebug)},
      {"member list unreachable", ok(joined({"", kStatus, kFallback, kReady, kDebug})),
       fmt::format("resp=true status=n1 nodes=- readyz=ready/{} | S[{}] N[{}] D[{}] R[]", kReady,
                   kStatus, kFallback, kDebug)},
      {"member list not an object", ok(joined({"", kStatus, "[]", kReady, kDebug})),
       fmt::format("resp=true status=n1 nodes=- readyz=ready/{} | S[{}] N[[]] D[{}] R[]", kReady,
                   kStatus, kDebug)},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(rqliteFromResult(c.run)), c.want) << c.name;
}

// Only a separator that ends a line cuts: one inside a JSON value (a
// member's address holding it and a readiness line, the line feed escaped)
// is data, whether the body ends in a line feed or not.
TEST(RQLiteProbe, SeparatorInsideAValueCutsNothing) {
  const std::string forged = R"({"n1":{"api_addr":"===INSPECTOR_SEP===node ready\nEXIT:0"}})";
  const std::string want =
      fmt::format("resp=true status=n1 nodes=1 readyz=not-ready/EXIT:7 | S[{}] N[{}] D[{}] R[]",
                  kStatus, forged, kDebug);
  EXPECT_EQ(dump(rqliteFromResult(ok(joined({"", kStatus, forged, "EXIT:7", kDebug})))), want);
  const std::string unterminated = fmt::format(
      "===INSPECTOR_SEP===\n{}===INSPECTOR_SEP===\n{}===INSPECTOR_SEP===\nEXIT:7\n"
      "===INSPECTOR_SEP===\n{}",
      kStatus, forged, kDebug);
  EXPECT_EQ(dump(rqliteFromResult(ok(unterminated))), want);
}

// In a node's one call the separator is the call's, each request bounded
// by the probe's limit, the member timeout half of it, curl's reason and
// the readiness's HTTP status kept; a call of its own keeps the fixed
// command whatever the limit. A line that is the fixed separator is then
// data.
TEST(RQLiteProbe, CallsOwnSeparator) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string sep = rqliteSeparator(token);
  EXPECT_EQ(sep, "===INSPECTOR_SEP_" + token + "===");
  EXPECT_EQ(rqliteCommand("", std::chrono::seconds(10)), kRQLiteCommand);
  const std::string want =
      "\nSEP=\"" + sep + "\"\n" +
      R"(r() { curl -sSf -m 10 "$1" 2>&1 || { c=$?; printf '\n{"error":"unreachable"}\nCURL:%s\n' "$c"; [ "$c" != 28 ] || exit 124; }; })"
      "\n"
      R"(echo "$SEP")"
      "\n"
      R"(r http://localhost:5001/status)"
      "\n"
      R"(echo "$SEP")"
      "\n"
      R"(r 'http://localhost:5001/nodes?nonvoters&timeout=5000ms')"
      "\n"
      R"(echo "$SEP")"
      "\n"
      R"(curl -sS -m 10 -w '\nHTTP:%{http_code}\n' 'http://localhost:5001/readyz?timeout=5000ms' 2>&1; c=$?; echo "EXIT:$c"; [ "$c" != 28 ] || exit 124)"
      "\n"
      R"(echo "$SEP")"
      "\n"
      R"(r http://localhost:5001/debug/vars)"
      "\n";
  EXPECT_EQ(rqliteCommand(token, std::chrono::seconds(10)), want);

  const std::string readiness = "[+]node ok\n===INSPECTOR_SEP===\n[+]leader ok\n[+]store ok";
  const std::string out = fmt::format("{0}\n{1}\n{0}\n{2}\n{0}\n{3}\n{0}\n{4}", sep, kStatus,
                                      kNodes, readiness, kDebug);
  EXPECT_EQ(dump(rqliteFromResult(ok(out), sep)),
            fmt::format("resp=true status=n1 nodes=2 readyz=ready/{} | S[{}] N[{}] D[{}] R[]",
                        readiness, kStatus, kNodes, kDebug));
}

// A failed request of the one call: its section is curl's line, the
// fallback and curl's status. The record is a call of its own's, plus
// curl's reason for the status request (its elapsed time left out, or the
// meaning of its status where it printed no line).
TEST(RQLiteProbe, OneCallKeepsCurlsReason) {
  const std::string sep = rqliteSeparator("0123456789abcdef0123456789abcdef");
  const auto failed_request = [](const std::string& line, int code) {
    return fmt::format("{}\n{}\nCURL:{}", line, kFallback, code);
  };
  const struct {
    std::string status;
    std::string reason;
  } cases[] = {
      {failed_request("curl: (7) Failed to connect to localhost port 5001 after 12 ms: Couldn't "
                      "connect to server",
                      7),
       "curl: (7) Failed to connect to localhost port 5001: Couldn't connect to server"},
      {failed_request("curl: (22) The requested URL returned error: 503", 22),
       "curl: (22) The requested URL returned error: 503"},
      {failed_request(R"({"store":{"no)"
                      "curl: (56) Recv failure: Connection reset by peer",
                      56),
       "curl: (56) Recv failure: Connection reset by peer"},
      {failed_request("", 7), "curl exit status 7: failed to connect"},
      {failed_request("", 99), "curl exit status 99"},
      {kFallback, ""},
  };
  for (const auto& c : cases) {
    const std::string out = fmt::format("{0}\n{1}\n{0}\n{2}\n{0}\nEXIT:7\n{0}\n{3}", sep, c.status,
                                        failed_request("", 7), failed_request("", 7));
    const RQLiteData d = rqliteFromResult(ok(out), sep);
    EXPECT_EQ(d.StatusError, c.reason) << c.status;
    EXPECT_EQ(dump(d), fmt::format("resp=false status=- nodes=- readyz=not-ready/EXIT:7 | S[{0}] "
                                   "N[{0}] D[{0}] R[]",
                                   kFallback))
        << c.status;
  }
}

TEST(RQLiteProbe, RealNodeOutput) {
  const std::string output =
      testsupport::ReadFixture("pkg/inspector/collector/testdata/probe-output-node1.txt");
  const RQLiteData d = rqliteFromResult(ok(std::string(platform::TrimSpace(output))));
  EXPECT_TRUE(d.Responsive);
  ASSERT_TRUE(d.Status.has_value());
  EXPECT_EQ(d.Status->Term, 3u);
  EXPECT_TRUE(d.Status->Voter);
  EXPECT_EQ(d.Status->RaftState, "Leader");
  EXPECT_EQ(d.Status->LeaderNodeID, "node1");
  EXPECT_EQ(d.Status->AppliedIndex, 48213u);

  ASSERT_TRUE(d.Nodes.has_value());
  ASSERT_EQ(d.Nodes->size(), 3u);
  for (const auto& [name, n] : *d.Nodes) {
    EXPECT_TRUE(n.Reachable) << name;
    EXPECT_TRUE(n.Voter) << name;
    EXPECT_EQ(n.Leader, name == "node1") << name;
  }

  ASSERT_TRUE(d.Readyz.has_value());
  EXPECT_TRUE(d.Readyz->Ready);
  EXPECT_EQ(d.Readyz->RawBody, "[+]node ok\n[+]leader ok\n[+]store okEXIT:0");
  EXPECT_EQ(d.Readyz->Store, "ready");
  EXPECT_TRUE(d.ReadyzRaw.empty());
  EXPECT_TRUE(d.DebugRaw.starts_with("{\n\"cluster\"")) << d.DebugRaw.substr(0, 40);
  EXPECT_TRUE(d.DebugRaw.ends_with("}")) << d.DebugRaw;
  // The status carries no heap figure; the debug variables' memstats do.
  EXPECT_EQ(d.Status->HeapAlloc, 23458816u);
}

// `text` with its one occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RQLiteProbe, HeapFromDebugVarsDecidesTheMemoryCheck) {
  // A real server's answers: /status without runtime.memory, /debug/vars
  // with cmdline, memstats and counter maps.
  const std::string node1 = "tests/sim/clusters/healthy/hosts/192.0.2.11/";
  const std::string status = testsupport::ReadFixture(node1 + "status.json");
  const std::string debug = testsupport::ReadFixture(node1 + "debug.json");
  const std::string heap_member = R"("HeapAlloc":23458816)";
  const std::string with_status_heap =
      replaced(status, R"("runtime":{)", R"("runtime":{"memory":{"heap_alloc":26214400},)");
  const std::string no_memstats = replaced(debug, R"("memstats":)", R"("memstatz":)");

  struct Case {
    const char* name;
    std::string status, debug;
    const char* want;  // "" for no memory check
  };
  const Case cases[] = {
      {"25 MB in debug vars", status, replaced(debug, heap_member, R"("HeapAlloc":26214400)"),
       "pass heap=25MB"},
      {"1.5 GB in debug vars", status, replaced(debug, heap_member, R"("HeapAlloc":1610612736)"),
       "fail heap=1536MB (high)"},
      {"status wins over debug vars", with_status_heap,
       replaced(debug, heap_member, R"("HeapAlloc":1610612736)"), "pass heap=25MB"},
      {"no memstats", status, no_memstats, ""},
      {"debug vars unreachable", status, R"({"error":"unreachable"})", ""},
  };
  for (const Case& c : cases) {
    const std::string out = fmt::format(
        "\n===INSPECTOR_SEP===\n{}\n===INSPECTOR_SEP===\n{{}}\n===INSPECTOR_SEP===\n"
        "EXIT:0\n===INSPECTOR_SEP===\n{}",
        c.status, c.debug);
    NodeData node;
    node.Node.Host = "192.0.2.11";
    node.RQLite = rqliteFromResult(ok(out));
    ClusterData data;
    data.Nodes.emplace(node.Node.Host, node);
    std::string got;
    for (const CheckResult& r : checks::checkRQLitePerNode(node, data)) {
      if (r.ID == "rqlite.memory") got = r.Status + " " + r.Message;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---- service probes ----

TEST(ServiceCommands, ExactTexts) {
  EXPECT_EQ(kOlricCommand, "systemctl is-active zelnar-olric 2>/dev/null");
  EXPECT_EQ(
      kIPFSCommand,
      "systemctl is-active zelnar-ipfs 2>/dev/null && systemctl is-active zelnar-ipfs-cluster 2>/dev/null");
  EXPECT_EQ(kDNSCommand, "systemctl is-active coredns 2>/dev/null");
  EXPECT_EQ(
      kWireGuardCommand,
      R"(ip -4 addr show wg0 2>/dev/null | grep -oP 'inet \K[0-9.]+' && sudo wg show wg0 2>/dev/null)");
  EXPECT_EQ(
      systemCommand(),
      R"cmd(echo "zelnar-node:$(systemctl is-active zelnar-node 2>/dev/null || echo inactive)" && )cmd"
      R"cmd(echo "zelnar-ipfs:$(systemctl is-active zelnar-ipfs 2>/dev/null || echo inactive)" && )cmd"
      R"cmd(echo "zelnar-ipfs-cluster:$(systemctl is-active zelnar-ipfs-cluster 2>/dev/null || echo inactive)" && )cmd"
      R"cmd(echo "zelnar-olric:$(systemctl is-active zelnar-olric 2>/dev/null || echo inactive)" && )cmd"
      R"cmd(echo "zelnar-anyone-relay:$(systemctl is-active zelnar-anyone-relay 2>/dev/null || echo inactive)" && )cmd"
      R"cmd(echo "zelnar-anyone-client:$(systemctl is-active zelnar-anyone-client 2>/dev/null || echo inactive)" && )cmd"
      R"cmd(echo "coredns:$(systemctl is-active coredns 2>/dev/null || echo inactive)" && )cmd"
      R"cmd(echo "caddy:$(systemctl is-active caddy 2>/dev/null || echo inactive)" && )cmd"
      R"cmd(echo "MEM:$(free -m | awk '/Mem:/{print $2","$3","$4}')" && )cmd"
      R"cmd(echo "DISK:$(df -h / | awk 'NR==2{print $2","$3","$4","$5}')" && )cmd"
      R"cmd(echo "UP:$(uptime -s 2>/dev/null || echo unknown)")cmd");
}

// A unit runs exactly when `systemctl is-active` printed "active" or
// "reloading" (the states it answers with status 0), for Olric and CoreDNS
// (one unit) and IPFS (two, a line each) alike.
TEST(ServiceProbes, ActiveFlags) {
  const struct {
    const char* name;
    SSHResult run;
    bool active;  // Olric and CoreDNS
    bool ipfs;    // IPFS: both units
  } cases[] = {
      {"active", ok("active"), true, false},
      {"reloading", ok("reloading"), true, false},
      {"both IPFS units active", ok("active\nactive"), false, true},
      {"an IPFS unit reloading", ok("reloading\r\nactive"), false, true},
      {"IPFS cluster unit not reported", ok("active\n"), true, false},
      {"IPFS cluster unit activating", ok("active\nactivating"), false, false},
      {"three lines", ok("active\nactive\nactive"), false, false},
      {"inactive with status 3", failed("inactive", 3), false, false},
      {"failed with status 3", failed("failed", 3), false, false},
      {"IPFS cluster unit inactive", failed("active\ninactive", 3), false, false},
      {"activating", ok("activating"), false, false},
      {"printed nothing", ok(""), false, false},
      {"a forced command's text", ok("10.0.0.3 This account is in maintenance"), false, false},
      {"error with exit code 0", failed("active", 0), false, false},
      {"both active but an error", failed("active\nactive", 0), false, false},
      {"unreachable", failed("", 255), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(olricFromResult(c.run).ServiceActive, c.active) << c.name;
    EXPECT_EQ(dnsFromResult(c.run).CoreDNSActive, c.active) << c.name;
    const IPFSData ipfs = ipfsFromResult(c.run);
    EXPECT_EQ(ipfs.DaemonActive && ipfs.ClusterActive, c.ipfs) << c.name;
  }
}

TEST(ServiceProbes, WireGuard) {
  const std::string report = "interface: wg0\n  public key: abc=\n  listening port: 51820";
  const struct {
    const char* name;
    SSHResult run;
    bool up;
    std::string show;
    std::string ip;
  } cases[] = {
      {"one address", ok("10.9.0.2\n" + report), true, "10.9.0.2\n" + report, "10.9.0.2"},
      {"two addresses", ok("10.9.0.2\n10.9.0.3\n" + report), true, "10.9.0.2\n10.9.0.3\n" + report,
       "10.9.0.2"},
      {"address line with white space", ok("10.9.0.2 \r\n" + report), true,
       "10.9.0.2 \r\n" + report, "10.9.0.2"},
      {"address only", ok("10.9.0.2"), true, "10.9.0.2", "10.9.0.2"},
      // A forced command or a login banner in place of the address.
      {"text after the address", ok("10.0.0.3 This account is in maintenance"), false,
       "10.0.0.3 This account is in maintenance", "10.0.0.3 This account is in maintenance"},
      {"banner line first", ok("Authorised use only\n10.9.0.2\n" + report), false,
       "Authorised use only\n10.9.0.2\n" + report, "Authorised use only"},
      {"octet past 255", ok("10.9.0.256\n" + report), false, "10.9.0.256\n" + report, "10.9.0.256"},
      {"three octets", ok("10.9.0\n" + report), false, "10.9.0\n" + report, "10.9.0"},
      {"empty octet", ok("10..0.2\n" + report), false, "10..0.2\n" + report, "10..0.2"},
      {"four-digit octet", ok("10.9.0.0002\n" + report), false, "10.9.0.0002\n" + report,
       "10.9.0.0002"},
      {"no address", failed("", 1), false, "", ""},
      {"sudo wants a password", failed("10.9.0.2", 1), false, "", ""},
  };
  for (const auto& c : cases) {
    const WireGuardData d = wireGuardFromResult(c.run);
    EXPECT_EQ(d.InterfaceUp, c.up) << c.name;
    EXPECT_EQ(d.Printed, !c.show.empty()) << c.name;
    EXPECT_EQ(d.WgIP, c.ip) << c.name;
    // Peers only with wg0 up and a report that reads (this one has none).
    EXPECT_EQ(d.Peers.has_value(), c.up && c.show.find("interface:") != std::string::npos)
        << c.name;
    if (d.Peers) {
      EXPECT_TRUE(d.Peers->empty()) << c.name;
    }
  }
}

TEST(ServiceProbes, SystemLines) {
  const SystemData d =
      systemFromResult(ok("zelnar-node:active\n"
                          "zelnar-ipfs:failed\n"
                          "inactive\n"
                          "zelnar-olric:activating\n"
                          "  caddy:inactive \n"
                          "\n"
                          "coredns:\n"
                          ":orphan:state\n"
                          "odd:a:b\n"
                          "zelnar-node:deactivating\n"
                          "MEM:7937,1203,4410\n"
                          "DISK:  78G,12G,63G,16%\n"
                          "MEM:\n"
                          "UP:2025-09-09 08:08:24"));
  const std::unordered_map<std::string, std::string> want = {
      {"zelnar-node", "deactivating"}, {"zelnar-ipfs", "failed"}, {"zelnar-olric", "activating"},
      {"caddy", "inactive"},           {"coredns", ""},           {"odd", "a:b"},
  };
  EXPECT_EQ(d.Services, want);
  EXPECT_FALSE(d.Memory);  // the later, empty memory line wins
  ASSERT_TRUE(d.Disk);
  EXPECT_EQ(std::make_tuple(d.Disk->Size, d.Disk->Used, d.Disk->Available, d.Disk->UsedPercent),
            std::make_tuple("78G", "12G", "63G", std::int64_t{16}));
  EXPECT_EQ(d.Boot, "2025-09-09 08:08:24");

  EXPECT_EQ(systemFromResult(ok("UP:unknown")).Boot, "");
  EXPECT_EQ(systemFromResult(ok("UP:\t2025-09-09 08:08:24")).Boot, "2025-09-09 08:08:24");
  EXPECT_TRUE(systemFromResult(ok("MEM:3,2,1")).Memory);
}

// What the memory and disk checks and gauges are given: a line that does
// not read is none, never a zero.
TEST(ServiceProbes, FreeAndDfLines) {
  struct Memory {
    std::string_view fields;
    std::optional<std::pair<std::int64_t, std::int64_t>> want;  // total, used
  };
  const Memory memory[] = {
      {"8000,2000,1000", {{8000, 2000}}},
      {" 1000 , 1000 ,0", {{1000, 1000}}},
      {"", std::nullopt},
      {"1000,1001,0", std::nullopt},  // more used than there is
      {"0,0,0", std::nullopt},
      {"1000,-1,0", std::nullopt},
      {"1000,2x,0", std::nullopt},
      {"1000,2000", std::nullopt},
      {"1000,200,800,1", std::nullopt},
      {"99999999999999999999,1,0", std::nullopt},
  };
  for (const Memory& c : memory) {
    const std::optional<HostMemory> got = parseFreeLine(c.fields);
    EXPECT_EQ(got ? std::optional(std::make_pair(got->TotalMiB, got->UsedMiB)) : std::nullopt,
              c.want)
        << c.fields;
  }
  struct Disk {
    std::string_view fields;
    std::optional<std::int64_t> want;  // Use%
  };
  const Disk disk[] = {
      {"79G,23G,53G,31%", 31},
      {" 1G , 1G ,0,100%", 100},
      {"7,8G,2,3G,5,1G,31%", std::nullopt},  // decimal commas
      {"1G,1G,0,101%", std::nullopt},
      {"1G,1G,0,31", std::nullopt},
      {"1G,1G,0,%", std::nullopt},
      {"1G,1G,0,-1%", std::nullopt},
      {"", std::nullopt},
  };
  for (const Disk& c : disk) {
    const std::optional<HostDisk> got = parseDfLine(c.fields);
    EXPECT_EQ(got ? std::optional(got->UsedPercent) : std::nullopt, c.want) << c.fields;
  }
  const std::optional<HostDisk> sizes = parseDfLine(" 1G , 1G ,0,100%");
  ASSERT_TRUE(sizes);
  EXPECT_EQ(std::make_tuple(sizes->Size, sizes->Used, sizes->Available),
            std::make_tuple("1G", "1G", "0"));
}

TEST(ServiceProbes, WgShowDurationsAndPeers) {
  struct Duration {
    std::string text;
    std::optional<std::int64_t> want;
  };
  for (const Duration& d : std::vector<Duration>{{"Now", 0},
                                                 {"35 seconds", 35},
                                                 {"1 minute, 5 seconds", 65},
                                                 {"2 hours, 1 minute, 1 second", 7261},
                                                 {"1 day", 86400},
                                                 {"3 fortnights", std::nullopt},
                                                 {"", std::nullopt},
                                                 {"5", std::nullopt},
                                                 {"-5 seconds", std::nullopt}}) {
    EXPECT_EQ(parseWgDuration(d.text), d.want) << d.text;
  }

  const std::string show =
      "10.0.0.1\ninterface: wg0\n  public key: K=\n\npeer: A=\n  endpoint: 192.0.2.12:51820\n"
      "  allowed ips: 10.0.0.2/32, 10.1.0.0/16\n  latest handshake: 1 minute, 2 seconds ago\n"
      "  persistent keepalive: every 25 seconds\n\npeer: B=\n  allowed ips: (none)\n";
  auto peers = parseWgShow(show);
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].AllowedIPs, (std::vector<std::string>{"10.0.0.2/32", "10.1.0.0/16"}));
  EXPECT_EQ((*peers)[0].HandshakeAge, 62);
  EXPECT_EQ((*peers)[0].Keepalive, 25);
  EXPECT_EQ((*peers)[0].Endpoint, "192.0.2.12:51820");
  EXPECT_TRUE((*peers)[1].AllowedIPs.empty());
  EXPECT_FALSE((*peers)[1].HandshakeAge);
  EXPECT_FALSE((*peers)[1].Keepalive);
  EXPECT_FALSE((*peers)[0].HandshakeAhead);
  EXPECT_FALSE(parseWgShow("10.0.0.1\n"));  // no interface line
  EXPECT_FALSE(parseWgShow("interface: wg0\npeer: A=\n  latest handshake: soon\n"));
  // What wg prints for a handshake later than the clock: read, age unknown.
  peers = parseWgShow(
      "interface: wg0\npeer: A=\n"
      "  latest handshake: (System clock wound backward; connection problems may ensue.)\n"
      "  persistent keepalive: every 25 seconds\n");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_TRUE((*peers)[0].HandshakeAhead);
  EXPECT_FALSE((*peers)[0].HandshakeAge);
  EXPECT_EQ((*peers)[0].Keepalive, 25);
}

TEST(ServiceProbes, SystemFailedRunIsNotRead) {
  const SystemData d = systemFromResult(failed("zelnar-node:active\nMEM:1,2,3\nUP:x", 1));
  EXPECT_TRUE(d.Services.empty());
  EXPECT_FALSE(d.Memory);
  EXPECT_FALSE(d.Disk);
  EXPECT_EQ(d.Boot, "");
}

}  // namespace
}  // namespace inspector
