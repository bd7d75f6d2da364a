// Collection. Logins, hangs, parallelism and whole probes go through the
// node simulator (real ssh/sshpass stand-ins, real /bin/sh running the probe
// texts); which probes run, in what order, duplicate hosts, an expired
// deadline, a throwing probe, the no-thread fallback and the completion
// callback are tested with a recording fake in place of RunSSH.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/process.h"
#include "tests/sim/sim.h"
#include "tests/support/processes.h"

namespace inspector {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

const Node kNode1{"devnet", "ubuntu", "192.0.2.11", "", "nameserver", "keys/k1"};
const Node kNode2{"devnet", "ubuntu", "192.0.2.12", "s3cret", "node", ""};
const Node kNode3{"devnet", "root", "192.0.2.13", "", "node", "keys/k3"};

#define SIM_OK(expr)                                        \
  do {                                                      \
    const sim::Status sim_status_ = (expr);                 \
    ASSERT_TRUE(sim_status_.OK()) << sim_status_.message(); \
  } while (0)

// The token of the first random RQLite separator in `command`, "" if none.
std::string rqliteTokenIn(const std::string& command) {
  const std::string prefix = "SEP=\"===INSPECTOR_SEP_";
  const std::size_t at = command.find(prefix);
  return at == std::string::npos ? "" : command.substr(at + prefix.size(), 32);
}

// Each probe's own limit in a node's one call with the default --timeout.
constexpr std::chrono::seconds kDefaultLimit{10};

// Each simulator test runs twice: one call per node (the parameter true)
// and one call per probe.
class CollectTest : public ::testing::TestWithParam<bool> {
 protected:
  CollectOptions options() const {
    CollectOptions o;
    o.processes = &testsupport::Processes();
    o.multiplex = GetParam();
    return o;
  }
  bool batched() const { return GetParam(); }

  // The remote command of a call: the probe's own, or the batch of them,
  // where the RQLite probe has the call's separator and each probe its limit.
  std::string expectedCommand(std::vector<std::string> commands, const sim::Call& call) {
    if (!batched()) return commands.size() == 1 ? commands[0] : "?";
    // The token is the call's own; take it from the script's marker line.
    const std::optional<std::string> script = BatchScriptOf(call.argv.back());
    if (!script) return "not a batch: " + call.argv.back();
    const std::size_t at = script->find("VELMO-END- ");
    if (at == std::string::npos) return "no marker in: " + *script;
    for (std::string& c : commands) {
      c = c == kRQLiteCommand ? rqliteCommand(rqliteTokenIn(*script), kDefaultLimit)
                              : limitedCommand(c, kDefaultLimit);
    }
    return BatchCommand(commands, script->substr(at + 11, 32));
  }

  void SetUp() override { cluster_ = sim::NewActiveCluster("healthy"); }

  std::vector<sim::Call> callsTo(const std::string& host) {
    auto calls = cluster_->CallsTo(host);
    EXPECT_TRUE(calls.OK()) << calls.error().message;
    return calls.OK() ? calls.value() : std::vector<sim::Call>{};
  }

  std::unique_ptr<sim::Cluster> cluster_;
};

// The section name of each probe's command.
std::string sectionOf(const std::string& command) {
  const std::string token = rqliteTokenIn(command);
  if (command == kRQLiteCommand || command == rqliteCommand(token, kDefaultLimit)) return "rqlite";
  static const std::map<std::string, std::string> sections = {{kOlricCommand, "olric"},
                                                              {kIPFSCommand, "ipfs"},
                                                              {kDNSCommand, "dns"},
                                                              {kWireGuardCommand, "wireguard"},
                                                              {systemCommand(), "system"}};
  for (const auto& [probe, name] : sections) {
    if (command == probe || command == limitedCommand(probe, kDefaultLimit)) return name;
  }
  return "?";
}

// The present sections, in probe order.
Names sectionsOf(const NodeData& d) {
  Names out;
  if (d.RQLite) out.push_back("rqlite");
  if (d.Olric) out.push_back("olric");
  if (d.IPFS) out.push_back("ipfs");
  if (d.DNS) out.push_back("dns");
  if (d.WireGuard) out.push_back("wireguard");
  if (d.System) out.push_back("system");
  if (d.Network) out.push_back("network");
  return out;
}

const Names kAllOnNameserver{"rqlite", "olric", "ipfs", "dns", "wireguard", "system"};
const Names kAllOnOther{"rqlite", "olric", "ipfs", "wireguard", "system"};

TEST_P(CollectTest, KeyAndPasswordLoginsReachTheNodes) {
  ClusterData data =
      Collect(platform::Deadline::After(60s), {kNode1, kNode2}, {"rqlite"}, options());

  auto key = callsTo(kNode1.Host);
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0].argv, (std::vector<std::string>{
                             "ssh", "-n", "-o", "StrictHostKeyChecking=accept-new", "-o",
                             "ConnectTimeout=10", "-o", "BatchMode=yes", "-i", "keys/k1",
                             "ubuntu@192.0.2.11", expectedCommand({kRQLiteCommand}, key[0])}));
  EXPECT_FALSE(key[0].sshpass.has_value());

  auto password = callsTo(kNode2.Host);
  ASSERT_EQ(password.size(), 1u);
  EXPECT_EQ(password[0].argv,
            (std::vector<std::string>{"sshpass", "-e", "ssh", "-n", "-o",
                                      "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10",
                                      "ubuntu@192.0.2.12",
                                      expectedCommand({kRQLiteCommand}, password[0])}));
  EXPECT_EQ(password[0].sshpass, "s3cret");
  if (batched()) {
    // The RQLite separator is the call's own, random, unlike the fixed one.
    const std::string key_script = BatchScriptOf(key[0].argv.back()).value_or("");
    const std::string password_script = BatchScriptOf(password[0].argv.back()).value_or("");
    EXPECT_EQ(rqliteTokenIn(key_script).size(), 32u);
    EXPECT_NE(rqliteTokenIn(key_script), rqliteTokenIn(password_script));
  }

  // Both logins got through: the simulated node2 accepts only its password.
  EXPECT_TRUE(data.Nodes.at(kNode1.Host).RQLite->Responsive);
  EXPECT_TRUE(data.Nodes.at(kNode2.Host).RQLite->Responsive);

  Node wrong = kNode2;
  wrong.Password = "guess";
  data = Collect(platform::Deadline::After(60s), {wrong}, {"rqlite", "olric"}, options());
  EXPECT_FALSE(data.Nodes.at(wrong.Host).RQLite->Responsive);
  EXPECT_FALSE(data.Nodes.at(wrong.Host).Olric->ServiceActive);
}

TEST_P(CollectTest, HealthyClusterIsReadInFull) {
  CollectOptions verbose = options();
  verbose.verbose = true;
  ClusterData data = Collect(platform::Deadline::After(60s), {kNode1, kNode2, kNode3}, {}, verbose);
  ASSERT_EQ(data.Nodes.size(), 3u);

  for (const Node& n : {kNode1, kNode2, kNode3}) {
    SCOPED_TRACE(n.Host);
    const NodeData& d = data.Nodes.at(n.Host);
    EXPECT_EQ(d.Node.User, n.User);
    ASSERT_TRUE(d.RQLite && d.RQLite->Responsive);
    ASSERT_TRUE(d.RQLite->Status.has_value());
    EXPECT_EQ(d.RQLite->Status->Term, 3u);  // served as store.raft.term
    EXPECT_EQ(d.RQLite->Status->LeaderNodeID, "node1");
    ASSERT_TRUE(d.RQLite->Nodes.has_value());
    EXPECT_EQ(d.RQLite->Nodes->size(), 3u);
    ASSERT_TRUE(d.RQLite->Readyz.has_value());
    EXPECT_TRUE(d.RQLite->Readyz->Ready);
    EXPECT_TRUE(d.Olric->ServiceActive);
    EXPECT_TRUE(d.IPFS->DaemonActive && d.IPFS->ClusterActive);
    EXPECT_TRUE(d.WireGuard->InterfaceUp);
    EXPECT_EQ(d.System->Services.size(), 8u);
    EXPECT_EQ(d.System->Services.at("caddy"), "active");
  }
  const NodeData& ns = data.Nodes.at(kNode1.Host);
  EXPECT_EQ(ns.RQLite->Status->RaftState, "Leader");
  EXPECT_TRUE(ns.DNS->CoreDNSActive);
  EXPECT_EQ(ns.WireGuard->WgIP, "10.0.0.1");
  EXPECT_EQ(ns.System->Services.at("coredns"), "active");
  ASSERT_TRUE(ns.System->Memory);
  EXPECT_EQ(std::make_pair(ns.System->Memory->TotalMiB, ns.System->Memory->UsedMiB),
            std::make_pair(std::int64_t{7937}, std::int64_t{2315}));
  ASSERT_TRUE(ns.System->Disk);
  EXPECT_EQ(ns.System->Disk->UsedPercent, 31);
  EXPECT_EQ(ns.System->Boot, "2025-09-09 08:07:51");
  EXPECT_EQ(data.Nodes.at(kNode2.Host).System->Services.at("coredns"), "inactive");
  EXPECT_EQ(data.Nodes.at(kNode3.Host).RQLite->Status->RaftState, "Follower");
}

TEST_P(CollectTest, DegradedNodesShowInTheirSections) {
  // node1 lags behind, node2's RQLite is stopped, node3 has broken services.
  SIM_OK(cluster_->SetJSON(kNode1.Host, "status.json", "/store/raft/commit_index", "48300"));
  SIM_OK(cluster_->StopRQLite(kNode2.Host));
  SIM_OK(cluster_->SetUnit(kNode3.Host, "caddy", "failed"));
  SIM_OK(cluster_->SetUnit(kNode3.Host, "zelnar-ipfs-cluster", "inactive"));
  SIM_OK(cluster_->WriteFile(kNode3.Host, "sudo-needs-password", ""));
  SIM_OK(cluster_->SetReadyzCode(kNode3.Host, 503));

  ClusterData data =
      Collect(platform::Deadline::After(60s), {kNode1, kNode2, kNode3}, {}, options());

  const RQLiteData& lagging = *data.Nodes.at(kNode1.Host).RQLite;
  ASSERT_TRUE(lagging.Status.has_value());
  EXPECT_EQ(lagging.Status->CommitIndex, 48300u);
  EXPECT_EQ(lagging.Status->AppliedIndex, 48213u);

  const RQLiteData& stopped = *data.Nodes.at(kNode2.Host).RQLite;
  EXPECT_FALSE(stopped.Responsive);
  EXPECT_FALSE(stopped.Status.has_value());
  EXPECT_FALSE(stopped.Nodes.has_value());
  ASSERT_TRUE(stopped.Readyz.has_value());
  EXPECT_FALSE(stopped.Readyz->Ready);
  const std::string refused =
      "curl: (7) Failed to connect to localhost port 5001: Couldn't connect to server";
  const NodeData& broken = data.Nodes.at(kNode3.Host);
  EXPECT_TRUE(broken.RQLite->Responsive);
  EXPECT_FALSE(broken.RQLite->Readyz->Ready);
  if (batched()) {
    // The one call keeps curl's reason, and the body and status of a 503.
    EXPECT_EQ(stopped.StatusError, refused);
    EXPECT_EQ(stopped.StatusRaw, R"({"error":"unreachable"})");
    EXPECT_EQ(stopped.Readyz->RawBody,
              "HTTP:000\ncurl: (7) Failed to connect to localhost port 5001 after 0 ms: Couldn't "
              "connect to server\nEXIT:7");
    EXPECT_EQ(broken.RQLite->Readyz->RawBody,
              "[+]node ok\n[+]leader ok\n[+]store ok\nHTTP:503\nEXIT:0");
  } else {
    EXPECT_EQ(stopped.StatusError, "");
    EXPECT_EQ(stopped.Readyz->RawBody, "EXIT:7");
    EXPECT_EQ(broken.RQLite->Readyz->RawBody, "EXIT:22");
  }
  EXPECT_EQ(broken.System->Services.at("caddy"), "failed");
  EXPECT_EQ(broken.System->Services.size(), 8u);
  EXPECT_FALSE(broken.IPFS->DaemonActive);
  EXPECT_FALSE(broken.IPFS->ClusterActive);
  EXPECT_FALSE(broken.WireGuard->InterfaceUp);
  EXPECT_TRUE(broken.WireGuard->WgIP.empty());
  EXPECT_TRUE(broken.Olric->ServiceActive);
}

// A member whose address holds the fixed separator and a readiness line
// (one line of the member list, as JSON escapes the line feed) cuts nothing
// in the answer of the node that lists it.
TEST_P(CollectTest, SeparatorInAMembersAddressCutsNothing) {
  SIM_OK(cluster_->SetJSON(kNode3.Host, "nodes.json", "/node2/api_addr",
                           R"("===INSPECTOR_SEP===node ready\nEXIT:0")"));
  ClusterData data = Collect(platform::Deadline::After(60s), {kNode3}, {"rqlite"}, options());
  const RQLiteData& rq = *data.Nodes.at(kNode3.Host).RQLite;
  ASSERT_TRUE(rq.Nodes.has_value());
  EXPECT_EQ(rq.Nodes->size(), 3u);
  EXPECT_EQ(rq.Nodes->count("node2"), 1u);
  ASSERT_TRUE(rq.Readyz.has_value());
  EXPECT_TRUE(rq.Readyz->Ready);
  EXPECT_EQ(rq.Readyz->Node + rq.Readyz->Leader + rq.Readyz->Store, "readyreadyready");
  ASSERT_TRUE(rq.Status.has_value());
  EXPECT_EQ(rq.Status->HeapAlloc, 20561920u);  // from the fourth section, the debug variables
}

// Whether each node was reached over SSH, and why not: a refused
// connection, a wrong password, a node whose every call hangs until the
// deadline; no call at all when nothing is selected.
TEST_P(CollectTest, ReachIsNotedPerNode) {
  SIM_OK(cluster_->MarkDown(kNode1.Host));
  SIM_OK(cluster_->RequirePassword(kNode2.Host, "other"));
  ClusterData data =
      Collect(platform::Deadline::After(60s), {kNode1, kNode2, kNode3}, {}, options());
  EXPECT_EQ(data.Nodes.at(kNode1.Host).Reached, false);
  EXPECT_EQ(data.Nodes.at(kNode1.Host).UnreachedReason,
            "ssh: connect to host 192.0.2.11 port 22: Connection refused");
  EXPECT_EQ(data.Nodes.at(kNode2.Host).Reached, false);
  EXPECT_EQ(data.Nodes.at(kNode2.Host).UnreachedReason, "wrong password (sshpass exit status 5)");
  // Named as the connection's failure in either transport: the RQLite
  // probe's own call, like the one call, ends with status 0 on the node.
  const std::vector<ConnectionFailure>& failures = data.Nodes.at(kNode2.Host).ConnectionFailures;
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.front().Probe, "rqlite");
  EXPECT_EQ(failures.front().Reason, "wrong password (sshpass exit status 5)");
  EXPECT_EQ(data.Nodes.at(kNode3.Host).Reached, true);
  EXPECT_EQ(data.Nodes.at(kNode3.Host).UnreachedReason, "");

  SIM_OK(cluster_->MarkHanging(kNode3.Host));
  data = Collect(platform::Deadline::After(3s), {kNode3}, {"rqlite", "olric"}, options());
  EXPECT_EQ(data.Nodes.at(kNode3.Host).Reached, false);
  EXPECT_EQ(data.Nodes.at(kNode3.Host).UnreachedReason, "deadline exceeded");

  data = Collect(platform::Deadline::After(60s), {kNode3}, {"none"}, options());
  EXPECT_FALSE(data.Nodes.at(kNode3.Host).Reached.has_value());
}

// Text a login prints before the command precedes every probe's answer
// when each probe is a login of its own, and only the first one's (RQLite,
// which skips it) when they share one.
TEST_P(CollectTest, LoginBannerReachesOnlyTheFirstProbeOfOneCall) {
  SIM_OK(cluster_->WriteFile(kNode3.Host, "banner", "Authorised use only\n"));
  ClusterData data = Collect(platform::Deadline::After(60s), {kNode3}, {}, options());
  const NodeData& d = data.Nodes.at(kNode3.Host);
  EXPECT_TRUE(d.RQLite->Responsive);
  EXPECT_EQ(d.Olric->ServiceActive, batched());
  EXPECT_EQ(d.WireGuard->WgIP, batched() ? "10.0.0.3" : "Authorised use only");
}

TEST_P(CollectTest, DownAndHangingNodesEndByTheDeadlineWithEverySection) {
  SIM_OK(cluster_->MarkDown(kNode2.Host));
  SIM_OK(cluster_->MarkHanging(kNode3.Host));

  const auto start = std::chrono::steady_clock::now();
  ClusterData data =
      Collect(platform::Deadline::After(5s), {kNode1, kNode2, kNode3}, {}, options());
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_LT(elapsed, 20s);
  EXPECT_GE(data.Duration, 4s);  // the hanging node held on until the deadline
  EXPECT_LE(data.Duration, elapsed);
  ASSERT_EQ(data.Nodes.size(), 3u);
  EXPECT_TRUE(data.Nodes.at(kNode1.Host).RQLite->Responsive);
  for (const Node& n : {kNode2, kNode3}) {
    SCOPED_TRACE(n.Host);
    const NodeData& d = data.Nodes.at(n.Host);
    EXPECT_EQ(sectionsOf(d), kAllOnOther);
    EXPECT_FALSE(d.RQLite->Responsive);
    EXPECT_FALSE(d.RQLite->Readyz.has_value());
    EXPECT_FALSE(d.Olric->ServiceActive);
    EXPECT_FALSE(d.IPFS->DaemonActive);
    EXPECT_FALSE(d.WireGuard->InterfaceUp);
    EXPECT_TRUE(d.System->Services.empty());
  }
  // The refusing node was tried once, or by every probe; after the hanging
  // call was stopped at the deadline, no further process was started for
  // node3.
  EXPECT_EQ(callsTo(kNode2.Host).size(), batched() ? 1u : 5u);
  EXPECT_EQ(callsTo(kNode3.Host).size(), 1u);
}

// In a node's one call each probe has its own limit on the node: node3's
// RQLite API accepts requests and never answers, node2 stalls in its
// WireGuard probe. Each of those probes is cut by its limit, well before the
// deadline, and every later probe of the node still answers; both nodes
// count as reached.
TEST(CollectOneCall, HungProbeEndsWithItsLimitAndTheLaterOnesStillAnswer) {
  std::unique_ptr<sim::Cluster> cluster = sim::NewActiveCluster("healthy");
  SIM_OK(cluster->WriteFile(kNode3.Host, "rqlite-hang", ""));
  SIM_OK(cluster->WriteFile(kNode2.Host, "stall", "ip -4 addr show wg0\n"));
  CollectOptions o;
  o.processes = &testsupport::Processes();
  o.multiplex = true;
  o.probe_limit = 3s;

  const auto start = std::chrono::steady_clock::now();
  ClusterData data = Collect(platform::Deadline::After(60s), {kNode1, kNode2, kNode3}, {}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  const NodeData& hung = data.Nodes.at(kNode3.Host);
  ASSERT_EQ(hung.Incomplete.size(), 1u);
  EXPECT_EQ(hung.Incomplete[0].Probe, "rqlite");
  EXPECT_EQ(hung.Incomplete[0].Message(), "RQLite API did not answer within 3 s");
  EXPECT_FALSE(hung.RQLite->Responsive);
  EXPECT_TRUE(hung.Olric->ServiceActive);
  EXPECT_TRUE(hung.WireGuard->InterfaceUp);

  const NodeData& stalled = data.Nodes.at(kNode2.Host);
  ASSERT_EQ(stalled.Incomplete.size(), 1u);
  EXPECT_EQ(stalled.Incomplete[0].Message(), "WireGuard probe did not answer within 3 s");
  EXPECT_TRUE(stalled.RQLite->Responsive);
  EXPECT_FALSE(stalled.WireGuard->InterfaceUp);

  for (const NodeData* d : {&hung, &stalled}) {
    EXPECT_EQ(d->Reached, true);
    EXPECT_TRUE(d->ConnectionFailures.empty());
    EXPECT_TRUE(d->IPFS->DaemonActive && d->IPFS->ClusterActive);
    EXPECT_EQ(d->System->Services.size(), 8u);
    EXPECT_TRUE(d->System->Memory.has_value());
  }
  EXPECT_TRUE(data.Nodes.at(kNode1.Host).Incomplete.empty());
}

TEST_P(CollectTest, ExpiredDeadlineStartsNothingButFillsEverySection) {
  ClusterData data =
      Collect(platform::Deadline::After(-1s), {kNode1, kNode2, kNode3}, {}, options());

  ASSERT_EQ(data.Nodes.size(), 3u);
  EXPECT_EQ(sectionsOf(data.Nodes.at(kNode1.Host)), kAllOnNameserver);
  EXPECT_EQ(sectionsOf(data.Nodes.at(kNode3.Host)), kAllOnOther);
  for (const auto& [host, d] : data.Nodes) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(d.RQLite->Responsive);
    EXPECT_FALSE(d.Olric->ServiceActive);
    EXPECT_TRUE(d.System->Services.empty());
  }
  EXPECT_FALSE(data.Nodes.at(kNode1.Host).DNS->CoreDNSActive);
  auto calls = cluster_->Calls();
  ASSERT_TRUE(calls.OK());
  EXPECT_TRUE(calls.value().empty());
}

TEST_P(CollectTest, NodesAreVisitedInParallel) {
  std::vector<Node> nodes;
  for (int i = 0; i < 10; ++i) {
    Node n{"devnet", "ubuntu", "192.0.2." + std::to_string(100 + i), "", "node", "keys/k"};
    SIM_OK(cluster_->CloneHost(kNode1.Host, n.Host));
    SIM_OK(cluster_->SetDelay(n.Host, 1));
    nodes.push_back(n);
  }

  const auto start = std::chrono::steady_clock::now();
  ClusterData data = Collect(platform::Deadline::After(60s), nodes, {"rqlite"}, options());
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // One second per node; in sequence this would take ten.
  EXPECT_LT(elapsed, 6s);
  ASSERT_EQ(data.Nodes.size(), 10u);
  for (const auto& [host, d] : data.Nodes) EXPECT_TRUE(d.RQLite->Responsive) << host;
}

TEST_P(CollectTest, TwoHundredNodesAreAllRead) {
  platform::RaiseOpenFileLimit();  // as the command does: three pipes per running call
  std::vector<Node> nodes;
  for (int i = 0; i < 200; ++i) {
    Node n{"devnet", "ubuntu", fmt::format("198.51.{}.{}", 100 + i / 100, i % 100),
           "",       "node",   "k"};
    SIM_OK(cluster_->CloneHost(kNode3.Host, n.Host));
    nodes.push_back(n);
  }
  // The threads of this process, counted as each node is done: the loop
  // starts none of its own (those reading a round of answers have ended),
  // however many nodes it calls at once.
  const auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  };
  std::thread([] {}).join();  // a sanitizer's own thread starts with the first thread
  const std::size_t before = threads();
  std::size_t most = 0;
  CollectOptions o = options();
  o.on_node_done = [&](const NodeData&) { most = std::max(most, threads()); };
  ClusterData data = Collect(platform::Deadline::After(120s), nodes, {"rqlite"}, o);

  EXPECT_EQ(most, before);
  ASSERT_EQ(data.Nodes.size(), 200u);
  for (const auto& [host, d] : data.Nodes) {
    ASSERT_TRUE(d.RQLite && d.RQLite->Status) << host;
    EXPECT_EQ(d.RQLite->Status->RaftState, "Follower") << host;
  }
  auto calls = cluster_->Calls();
  ASSERT_TRUE(calls.OK());
  EXPECT_EQ(calls.value().size(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CollectTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "OneCallPerNode" : "OneCallPerProbe";
                         });

// ---- the driver with a recording fake in place of RunSSH ----

// Records every call and answers as a healthy node would: "active" for the
// unit probes, an address for WireGuard, one unit line for the host probe.
// What the fake answers for a section: every unit active (IPFS: a line
// for each of its two), wg0 up, one unit for the host.
std::string answerOf(const std::string& section) {
  if (section == "wireguard") return "10.0.0.9";
  if (section == "system") return "caddy:active";
  if (section == "ipfs") return "active\nactive";
  return "active";
}

// With `honour_deadline`, a call past the deadline fails like RunSSH's.
class FakeSSH {
 public:
  struct Call {
    std::string target;  // user@host
    std::string section;
    bool expired = false;
    std::thread::id thread;
  };

  bool honour_deadline = false;
  std::string throw_on;  // section whose call throws

  // Collection options that run every call through this fake.
  CollectOptions Options() {
    CollectOptions options;
    options.run = Runner();
    return options;
  }

  SSHCall Runner() {
    return [this](const platform::Deadline& deadline, const Node& node,
                  const std::string& command) {
      const std::string section = sectionOf(command);
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back({node.Name(), section, deadline.Expired(), std::this_thread::get_id()});
      }
      if (section == throw_on) throw std::runtime_error("probe failed");
      SSHResult r;
      if (honour_deadline && deadline.Expired()) {
        r.End = platform::ProcessEnd::kNotStarted;
        r.Err = platform::Error{"deadline passed before start"};
        return r;
      }
      r.Stdout = answerOf(section);
      return r;
    };
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // The sections asked of `host`, in call order.
  Names SectionsTo(const std::string& host) const {
    Names out;
    for (const Call& c : Calls()) {
      if (c.target.ends_with("@" + host)) out.push_back(c.section);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

TEST(CollectDriver, SelectionDecidesWhichProbesRunOnEachNodeAndInWhatOrder) {
  struct Case {
    Names list;
    Names nameserver;  // sections and calls on the nameserver
    Names other;       // on the other node
  };
  const std::vector<Case> cases = {
      {{}, kAllOnNameserver, kAllOnOther},
      {{"system", "all"}, kAllOnNameserver, kAllOnOther},
      {{"system", "rqlite"}, {"rqlite", "system"}, {"rqlite", "system"}},
      {{"wg"}, {"wireguard"}, {"wireguard"}},
      {{"wireguard", "wg"}, {"wireguard"}, {"wireguard"}},
      {{"dns"}, {"dns"}, {}},
      {{"network"}, {}, {}},
      {{"RQLITE"}, {}, {}},
      {{" rqlite"}, {}, {}},
      {{""}, {}, {}},
      {{"rqlite", ""}, {"rqlite"}, {"rqlite"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list));
    FakeSSH fake;
    ClusterData data =
        Collect(platform::Deadline::After(60s), {kNode1, kNode2}, c.list, fake.Options());

    ASSERT_EQ(data.Nodes.size(), 2u);
    EXPECT_EQ(sectionsOf(data.Nodes.at(kNode1.Host)), c.nameserver);
    EXPECT_EQ(sectionsOf(data.Nodes.at(kNode2.Host)), c.other);
    EXPECT_EQ(fake.SectionsTo(kNode1.Host), c.nameserver);
    EXPECT_EQ(fake.SectionsTo(kNode2.Host), c.other);
  }
}

TEST(CollectDriver, DuplicateHostsAreProbedInFullAndKeptOnce) {
  Node admin = kNode1;
  admin.User = "admin";
  FakeSSH fake;
  ClusterData data =
      Collect(platform::Deadline::After(60s), {kNode1, admin, kNode3}, {"olric"}, fake.Options());

  ASSERT_EQ(data.Nodes.size(), 2u);
  const std::string& user = data.Nodes.at(kNode1.Host).Node.User;
  EXPECT_TRUE(user == "ubuntu" || user == "admin") << user;
  std::multiset<std::string> targets;
  for (const FakeSSH::Call& c : fake.Calls()) targets.insert(c.target);
  EXPECT_EQ(targets, (std::multiset<std::string>{"admin@192.0.2.11", "root@192.0.2.13",
                                                 "ubuntu@192.0.2.11"}));
}

TEST(CollectDriver, ExpiredDeadlineReachesEveryProbeAndEverySectionIsFilled) {
  FakeSSH fake;
  fake.honour_deadline = true;
  ClusterData data = Collect(platform::Deadline::After(-1s), {kNode1, kNode2}, {}, fake.Options());

  EXPECT_EQ(sectionsOf(data.Nodes.at(kNode1.Host)), kAllOnNameserver);
  EXPECT_EQ(sectionsOf(data.Nodes.at(kNode2.Host)), kAllOnOther);
  for (const auto& [host, d] : data.Nodes) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(d.RQLite->Responsive);
    EXPECT_FALSE(d.Olric->ServiceActive);
    EXPECT_FALSE(d.IPFS->DaemonActive);
    EXPECT_FALSE(d.WireGuard->InterfaceUp);
    EXPECT_TRUE(d.System->Services.empty());
  }
  EXPECT_FALSE(data.Nodes.at(kNode1.Host).DNS->CoreDNSActive);
  const std::vector<FakeSSH::Call> calls = fake.Calls();
  EXPECT_EQ(calls.size(), kAllOnNameserver.size() + kAllOnOther.size());
  for (const FakeSSH::Call& c : calls) EXPECT_TRUE(c.expired) << c.target << " " << c.section;
}

TEST(CollectDriver, ProbeThatThrowsLeavesItsSectionZeroAndTheRestRuns) {
  for (const std::string section : {"rqlite", "olric", "dns", "system"}) {
    SCOPED_TRACE(section);
    FakeSSH fake;
    fake.throw_on = section;
    ClusterData data = Collect(platform::Deadline::After(60s), {kNode1}, {}, fake.Options());

    const NodeData& d = data.Nodes.at(kNode1.Host);
    EXPECT_EQ(sectionsOf(d), kAllOnNameserver);
    EXPECT_EQ(fake.SectionsTo(kNode1.Host), kAllOnNameserver);
    EXPECT_FALSE(d.RQLite->Responsive);  // the fake never answers RQLite's sections
    EXPECT_EQ(d.Olric->ServiceActive, section != "olric");
    EXPECT_TRUE(d.IPFS->DaemonActive);
    EXPECT_EQ(d.DNS->CoreDNSActive, section != "dns");
    EXPECT_TRUE(d.WireGuard->InterfaceUp);
    EXPECT_EQ(d.System->Services.size(), section == "system" ? 0u : 1u);
  }
}

// The loop runs on the calling thread: every call of a caller's function
// and every callback is made there, each node reported done once with its
// whole record, and a callback that throws changes nothing.
TEST(CollectDriver, EveryCallAndCallbackRunsOnTheCallingThreadAndEachNodeIsDoneOnce) {
  FakeSSH fake;
  std::map<std::string, int> done;
  std::map<std::string, Names> sections_when_done;
  std::set<std::thread::id> callback_threads;
  CollectOptions options = fake.Options();
  options.on_node_done = [&](const NodeData& d) {
    ++done[d.Node.Host];
    sections_when_done[d.Node.Host] = sectionsOf(d);
    callback_threads.insert(std::this_thread::get_id());
    if (d.Node.Host == kNode2.Host) throw std::runtime_error("callback failed");
  };
  ClusterData data = Collect(platform::Deadline::After(60s), {kNode1, kNode2, kNode3}, {}, options);

  ASSERT_EQ(data.Nodes.size(), 3u);
  EXPECT_EQ(done,
            (std::map<std::string, int>{{kNode1.Host, 1}, {kNode2.Host, 1}, {kNode3.Host, 1}}));
  EXPECT_EQ(callback_threads, std::set<std::thread::id>{std::this_thread::get_id()});
  for (const auto& [host, d] : data.Nodes) {
    EXPECT_EQ(sections_when_done[host], sectionsOf(d)) << host;
    EXPECT_TRUE(d.Olric->ServiceActive) << host;
  }
  for (const FakeSSH::Call& c : fake.Calls()) EXPECT_EQ(c.thread, std::this_thread::get_id());
}

// Every call whose connection failed is noted on its node, in probe order,
// with its reason; calls that reached the node, failing or not, are not.
TEST(CollectDriver, FailedConnectionsAreNotedPerProbe) {
  const SSHCall run = [](const platform::Deadline&, const Node& node, const std::string& command) {
    const std::string section = sectionOf(command);
    SSHResult r;
    if (node.Host != kNode2.Host) return r;
    if (section == "rqlite" || section == "wireguard") {
      r.ExitCode = 255;
      r.Stderr = "Warning: something\nssh: connect to host 192.0.2.12 port 22: No route to host";
      r.Err = platform::Error{"exit status 255"};
    } else if (section == "olric") {
      r.ExitCode = 3;  // the remote command failed: the node was reached
      r.Err = platform::Error{"exit status 3"};
    } else if (section == "system") {
      r.ExitCode = -1;
      r.End = platform::ProcessEnd::kSignaled;
      r.DeadlineExceeded = true;
      r.Err = platform::Error{"deadline exceeded"};
    }
    return r;
  };
  // The same answers as one call per node: each probe reads its own.
  std::mutex mu;
  std::vector<Names> batches;
  const SSHBatchCall batch = [&](const platform::Deadline& d, const Node& node,
                                 const std::vector<std::string>& commands) {
    std::vector<SSHResult> results;
    Names sections;
    for (const std::string& command : commands) {
      results.push_back(run(d, node, command));
      sections.push_back(sectionOf(command));
    }
    std::lock_guard<std::mutex> lock(mu);
    batches.push_back(sections);
    return results;
  };
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "one call per node" : "one call per probe");
    CollectOptions options;
    options.run = run;
    options.run_batch = batch;
    options.multiplex = batched;
    ClusterData data = Collect(platform::Deadline::After(60s), {kNode1, kNode2}, {}, options);
    EXPECT_TRUE(data.Nodes.at(kNode1.Host).ConnectionFailures.empty());
    Names got;
    for (const ConnectionFailure& f : data.Nodes.at(kNode2.Host).ConnectionFailures) {
      got.push_back(f.Probe + ": " + f.Reason);
    }
    const std::string route = "ssh: connect to host 192.0.2.12 port 22: No route to host";
    // The deadline's cut of the host probe, once the node was reached, is
    // no connection failure but an incomplete probe.
    EXPECT_EQ(got, (Names{"rqlite: " + route, "wireguard: " + route}));
    ASSERT_EQ(data.Nodes.at(kNode2.Host).Incomplete.size(), 1u);
    EXPECT_EQ(data.Nodes.at(kNode2.Host).Incomplete[0].Message(),
              "host probe did not answer within the deadline");
    EXPECT_FALSE(data.Nodes.at(kNode2.Host).Olric->ServiceActive);
  }
  // One batch per node, its commands in probe order.
  std::sort(batches.begin(), batches.end());
  EXPECT_EQ(batches, (std::vector<Names>{kAllOnNameserver, kAllOnOther}));

  // Nothing selected: no call at all.
  CollectOptions options;
  options.run_batch = batch;
  options.multiplex = true;
  batches.clear();
  ClusterData none = Collect(platform::Deadline::After(60s), {kNode1}, {"none"}, options);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(none.Nodes.size(), 1u);
}

// How a probe's answer is cut in the cases below.
enum class Cut { kDeadline, kOutputBound, kInterrupted, kNoCommand };

// The result of a call cut by `how`, with `out` as what had arrived; with
// `marked`, the transport's own word (SSHResult::Cut) is set too, else only
// how the call ended, as the runner tells it.
SSHResult cutResult(Cut how, bool marked, std::string out) {
  SSHResult r;
  r.ExitCode = -1;
  r.End = platform::ProcessEnd::kSignaled;
  r.Stdout = std::move(out);
  switch (how) {
    case Cut::kDeadline:
      r.DeadlineExceeded = true;
      r.Err = platform::Error{"deadline exceeded"};
      if (marked) r.Cut = AnswerCut::kDeadline;
      break;
    case Cut::kOutputBound:
      r.Stdout.clear();
      r.OutputExceeded = true;
      r.Err = platform::Error{"output exceeds 16 MiB"};
      if (marked) r.Cut = AnswerCut::kOutputBound;
      break;
    case Cut::kInterrupted:
      r.Interrupted = true;
      r.Err = platform::Error{"interrupted"};
      if (marked) r.Cut = AnswerCut::kInterrupted;
      break;
    case Cut::kNoCommand:
      // The call ended by itself: the whole output, a success status.
      r.ExitCode = 0;
      r.End = platform::ProcessEnd::kExited;
      r.Err.reset();
      r.Cut = AnswerCut::kNoCommand;
      break;
  }
  return r;
}

// The result of a command after the cut one in the same call: marked by
// the transport, or as a call not started.
SSHResult laterResult(Cut how, bool marked) {
  SSHResult r = cutResult(how, marked, "");
  r.End = platform::ProcessEnd::kNotStarted;
  r.NotRun = marked;
  return r;
}

// In a node's one call a probe its own limit ended exits with `timeout`'s
// 124, or 137 when the command ignored the TERM and the KILL a second
// later (`timeout -k 1`) ended it: both are the limit; the later probes
// still answer. Another status is the probe's own.
TEST(CollectDriver, TimeoutStatusesOfTheProbeLimit) {
  const struct {
    std::int64_t status;
    bool limit;
  } cases[] = {{124, true}, {137, true}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const SSHBatchCall batch = [&](const platform::Deadline&, const Node&,
                                   const std::vector<std::string>& commands) {
      std::vector<SSHResult> results;
      for (const std::string& command : commands) {
        SSHResult r;
        r.End = platform::ProcessEnd::kExited;
        if (sectionOf(command) == "ipfs") {
          r.ExitCode = c.status;
        } else {
          r.Stdout = answerOf(sectionOf(command));
        }
        results.push_back(r);
      }
      return results;
    };
    CollectOptions options;
    options.run_batch = batch;
    options.multiplex = true;
    ClusterData data = Collect(platform::Deadline::After(60s), {kNode2}, {}, options);
    const NodeData& d = data.Nodes.at(kNode2.Host);
    Names got;
    for (const IncompleteProbe& p : d.Incomplete) got.push_back(p.Probe + ": " + p.Message());
    EXPECT_EQ(got, c.limit ? Names{"ipfs: IPFS probe did not answer within 10 s"} : Names{});
    EXPECT_TRUE(d.WireGuard->InterfaceUp);
  }
}

// A probe whose answer was cut, once the node was reached, fails with its
// cause and the probes after it on the node are not run (one call per
// probe: not even started, unless only the output bound cut it); the cut
// answer is not read, and no connection failure is noted.
TEST(CollectDriver, ProbeCutShortIsIncompleteAndTheLaterOnesAreNotRun) {
  // An answer RQLite's parser would read as responsive, and IPFS's as up.
  const std::string rqlite_answer =
      "\n===INSPECTOR_SEP===\n{}\n===INSPECTOR_SEP===\n{}\n===INSPECTOR_SEP===\nEXIT:0\n"
      "===INSPECTOR_SEP===\n{}";
  const std::string deadline = "did not answer within the deadline";
  struct Case {
    const char* name;
    bool one_call;
    bool marked;     // the transport set Cut/NotRun (one call) or RunSSH set Cut
    std::size_t at;  // index in kAllOnOther of the cut probe
    Cut how;
    std::string arrived;  // what had arrived of the cut answer
    std::string cause;    // its message
    bool later_run;       // the later probes still ran (and answered)
  };
  const Case cases[] = {
      {"per probe: deadline in probe 1, partial answer", false, false, 0, Cut::kDeadline,
       rqlite_answer, "RQLite probe " + deadline, false},
      {"per probe: deadline in probe 3, nothing arrived", false, false, 2, Cut::kDeadline, "",
       "IPFS probe " + deadline, false},
      {"per probe: deadline in probe 3, marked", false, true, 2, Cut::kDeadline, "active",
       "IPFS probe " + deadline, false},
      {"per probe: output bound in probe 3", false, false, 2, Cut::kOutputBound, "",
       "IPFS probe output exceeds 16 MiB", true},
      {"per probe: interrupt in probe 3", false, false, 2, Cut::kInterrupted, "",
       "IPFS probe interrupted", false},
      {"per probe: interrupt in probe 1, partial answer", false, true, 0, Cut::kInterrupted,
       rqlite_answer, "RQLite probe interrupted", false},
      {"one call: deadline in probe 1", true, true, 0, Cut::kDeadline, rqlite_answer,
       "RQLite probe " + deadline, false},
      {"one call: deadline in probe 3", true, true, 2, Cut::kDeadline, "active\nactive",
       "IPFS probe " + deadline, false},
      {"one call: deadline in probe 3, unmarked", true, false, 2, Cut::kDeadline, "active\nactive",
       "IPFS probe " + deadline, false},
      {"one call: output bound in probe 1", true, true, 0, Cut::kOutputBound, "",
       "RQLite probe output exceeds 16 MiB", false},
      {"one call: output bound in probe 3, unmarked", true, false, 2, Cut::kOutputBound, "",
       "IPFS probe output exceeds 16 MiB", false},
      {"one call: interrupt in probe 3", true, true, 2, Cut::kInterrupted, "active\nactive",
       "IPFS probe interrupted", false},
      {"one call: no command", true, true, 0, Cut::kNoCommand, rqlite_answer,
       "RQLite probe: the login shell did not run the commands", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    Names called;
    const SSHCall run = [&](const platform::Deadline&, const Node&, const std::string& command) {
      const std::string section = sectionOf(command);
      std::lock_guard<std::mutex> lock(mu);
      called.push_back(section);
      SSHResult r;
      if (section == kAllOnOther[c.at]) return cutResult(c.how, c.marked, c.arrived);
      r.Stdout = answerOf(section);
      return r;
    };
    const SSHBatchCall batch = [&](const platform::Deadline&, const Node&,
                                   const std::vector<std::string>& commands) {
      std::vector<SSHResult> results;
      for (const std::string& command : commands) {
        const std::string section = sectionOf(command);
        called.push_back(section);
        if (results.size() > c.at) {
          results.push_back(laterResult(c.how, c.marked));
        } else if (section == kAllOnOther[c.at]) {
          results.push_back(cutResult(c.how, c.marked, c.arrived));
        } else {
          SSHResult r;
          r.Stdout = answerOf(section);
          results.push_back(r);
        }
      }
      return results;
    };
    CollectOptions options;
    options.run = run;
    options.run_batch = batch;
    options.multiplex = c.one_call;
    ClusterData data = Collect(platform::Deadline::After(60s), {kNode2}, {}, options);
    const NodeData& d = data.Nodes.at(kNode2.Host);

    Names want;
    for (std::size_t i = 0; i < kAllOnOther.size(); ++i) {
      if (i == c.at) want.push_back(kAllOnOther[i] + ": " + c.cause);
      if (i > c.at && !c.later_run) want.push_back(kAllOnOther[i] + ": not run: " + c.cause);
    }
    Names got;
    for (const IncompleteProbe& p : d.Incomplete) got.push_back(p.Probe + ": " + p.Message());
    EXPECT_EQ(got, want);
    EXPECT_EQ(sectionsOf(d), kAllOnOther);
    EXPECT_TRUE(d.ConnectionFailures.empty());
    EXPECT_EQ(d.Reached, true);
    // Neither the cut answer nor a probe not run is read.
    EXPECT_FALSE(d.RQLite->Responsive);
    EXPECT_EQ(d.Olric->ServiceActive, c.at > 1);
    EXPECT_FALSE(d.IPFS->DaemonActive);
    EXPECT_EQ(d.WireGuard->InterfaceUp, c.later_run);
    // One call per probe: the probes after a cut by the deadline or a stop
    // are not started.
    Names want_called = kAllOnOther;
    if (!c.one_call && !c.later_run) want_called.resize(c.at + 1);
    EXPECT_EQ(called, want_called);
  }
}

TEST(CollectDriver, ACallTheDeadlineStoppedAfterTheNodeBeganToAnswerReachedIt) {
  for (const bool multiplex : {true, false}) {
    SCOPED_TRACE(multiplex ? "one call per node" : "one call per probe");
    // Killed at the deadline with part of an answer and no cut of the
    // transport's own (a recorded answer of an older build reads so).
    SSHResult stopped;
    stopped.Stdout = "partial";
    stopped.ExitCode = -1;
    stopped.End = platform::ProcessEnd::kSignaled;
    stopped.DeadlineExceeded = true;
    stopped.Err = platform::Error{"deadline exceeded"};
    CollectOptions options;
    options.multiplex = multiplex;
    options.run = [&](const platform::Deadline&, const Node&, const std::string&) {
      return stopped;
    };
    options.run_batch = [&](const platform::Deadline&, const Node&,
                            const std::vector<std::string>& commands) {
      return std::vector<SSHResult>(commands.size(), stopped);
    };
    ClusterData data = Collect(platform::Deadline::After(60s), {kNode3}, {"olric"}, options);

    const NodeData& d = data.Nodes.at(kNode3.Host);
    EXPECT_EQ(d.Reached, true);
    EXPECT_EQ(d.UnreachedReason, "");
    EXPECT_TRUE(d.ConnectionFailures.empty());
    ASSERT_EQ(d.Incomplete.size(), 1u);
    EXPECT_EQ(d.Incomplete[0].Cut, ProbeCut::kDeadline);
  }
}

// A call of `node` that sleeps `pause` (or until the deadline, when it is
// sooner), counting the calls in flight; its answer is empty, the
// deadline's when it ended the wait.
struct InFlight {
  std::mutex mu;
  int now = 0;
  int peak = 0;
  Names called;

  SSHResult Call(const platform::Deadline& deadline, const Node& node,
                 std::chrono::milliseconds pause) {
    {
      std::lock_guard<std::mutex> lock(mu);
      peak = std::max(peak, ++now);
      called.push_back(node.Host);
    }
    const auto until = std::min(deadline.At(), platform::Deadline::After(pause).At());
    std::this_thread::sleep_until(until);
    SSHResult r;
    if (deadline.Expired()) {
      r.ExitCode = -1;
      r.End = platform::ProcessEnd::kSignaled;
      r.DeadlineExceeded = true;
      r.Err = platform::Error{"deadline exceeded"};
    }
    std::lock_guard<std::mutex> lock(mu);
    --now;
    return r;
  }

  void Into(CollectOptions& options, std::chrono::milliseconds pause) {
    options.run = [this, pause](const platform::Deadline& d, const Node& n, const std::string&) {
      return Call(d, n, pause);
    };
    options.run_batch = [this, pause](const platform::Deadline& d, const Node& n,
                                      const std::vector<std::string>& commands) {
      return std::vector<SSHResult>(commands.size(), Call(d, n, pause));
    };
  }
};

std::vector<Node> manyNodes(int count) {
  std::vector<Node> nodes;
  for (int i = 0; i < count; ++i) {
    nodes.push_back(Node{"devnet", "ubuntu", fmt::format("192.0.2.{}", 100 + i), "", "node", "k"});
  }
  return nodes;
}

TEST(CollectFanout, AtMostFanoutNodesAreCalledAtOnceAndEveryNodeAnswers) {
  for (const bool multiplex : {true, false}) {
    SCOPED_TRACE(multiplex ? "one call per node" : "one call per probe");
    InFlight calls;
    CollectOptions options;
    options.multiplex = multiplex;
    options.fanout = 3;
    calls.Into(options, 20ms);
    const std::vector<Node> nodes = manyNodes(10);
    ClusterData data = Collect(platform::Deadline::After(60s), nodes, {"olric", "system"}, options);

    EXPECT_LE(calls.peak, 3);
    EXPECT_EQ(calls.called.size(), multiplex ? 10u : 20u);
    ASSERT_EQ(data.Nodes.size(), 10u);
    for (const auto& [host, d] : data.Nodes) EXPECT_EQ(d.Reached, true) << host;
  }
}

TEST(CollectFanout, ANodeThatWaitedForASlotUntilTheDeadlineSaysSoAndIsNotCalled) {
  for (const bool multiplex : {true, false}) {
    SCOPED_TRACE(multiplex ? "one call per node" : "one call per probe");
    InFlight calls;
    CollectOptions options;
    options.multiplex = multiplex;
    options.fanout = 1;
    calls.Into(options, 1h);  // the node called holds its slot until the deadline
    ClusterData data =
        Collect(platform::Deadline::After(1s), {kNode2, kNode3}, {"olric", "system"}, options);

    ASSERT_EQ(data.Nodes.size(), 2u);
    ASSERT_FALSE(calls.called.empty());
    const std::string called = calls.called.front();
    for (const auto& [host, d] : data.Nodes) {
      SCOPED_TRACE(host);
      EXPECT_EQ(d.Reached, false);
      EXPECT_EQ(d.UnreachedReason, host == called ? "deadline exceeded" : FanoutWaitMessage(1));
      EXPECT_EQ(std::count(calls.called.begin(), calls.called.end(), host),
                host == called ? (multiplex ? 1 : 2) : 0);
    }
  }
}

TEST(CollectFanout, TheDefaultIsTheLeastOfTheDescriptorMemoryAndCPUBudgets) {
  struct Case {
    std::uint64_t descriptors, memory;
    unsigned cpus;
    std::size_t want;
  };
  const std::uint64_t mib = 1024 * 1024;
  for (const Case& c : {
           Case{1024, 64 * 1024 * mib, 16, 200},     // (1024 - 20) / 5
           Case{1 << 20, 64 * 1024 * mib, 16, 256},  // 16 per CPU
           Case{1 << 20, 1024 * mib, 64, 365},       // half of 1 GiB over 1.4 MiB
           Case{0, 0, 0, kMinFanout},                // nothing known: one CPU
           Case{30, 0, 8, kMinFanout},               // never below the floor
       }) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.descriptors, c.memory, c.cpus));
    EXPECT_EQ(fanoutFor(c.descriptors, c.memory, c.cpus), c.want);
  }
  EXPECT_GE(DefaultFanout(), kMinFanout);
}

}  // namespace
}  // namespace inspector
