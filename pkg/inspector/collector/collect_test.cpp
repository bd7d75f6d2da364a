// Collection through the node simulator: real ssh/sshpass stand-ins, real
// /bin/sh running the probe texts against simulated nodes.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/collector/probes.h"
#include "tests/sim/sim.h"

namespace inspector {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

const Node kNode1{"devnet", "ubuntu", "192.0.2.11", "", "nameserver", "keys/k1"};
const Node kNode2{"devnet", "ubuntu", "192.0.2.12", "s3cret", "node", ""};
const Node kNode3{"devnet", "root", "192.0.2.13", "", "node", "keys/k3"};

#define SIM_OK(expr)                                      \
  do {                                                    \
    const sim::Status sim_status_ = (expr);               \
    ASSERT_TRUE(sim_status_.ok()) << sim_status_.message(); \
  } while (0)

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = sim::Cluster::Create("healthy");
    ASSERT_TRUE(made.ok()) << made.error().message;
    cluster_ = std::move(made).value();
    SIM_OK(cluster_->Activate());
  }

  std::vector<sim::Call> callsTo(const std::string& host) {
    auto calls = cluster_->CallsTo(host);
    EXPECT_TRUE(calls.ok()) << calls.error().message;
    return calls.ok() ? calls.value() : std::vector<sim::Call>{};
  }

  std::vector<std::string> commandsTo(const std::string& host) {
    std::vector<std::string> out;
    for (const sim::Call& c : callsTo(host)) out.push_back(c.command);
    return out;
  }

  std::unique_ptr<sim::Cluster> cluster_;
};

std::string commandOf(const std::string& section) {
  static const std::map<std::string, std::string> commands = {
      {"rqlite", kRQLiteCommand}, {"olric", kOlricCommand},         {"ipfs", kIPFSCommand},
      {"dns", kDNSCommand},       {"wireguard", kWireGuardCommand}, {"system", systemCommand()}};
  return commands.at(section);
}

std::vector<std::string> commandsOf(const Names& sections) {
  std::vector<std::string> out;
  for (const std::string& s : sections) out.push_back(commandOf(s));
  return out;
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

TEST_F(CollectTest, SelectionDecidesWhichCommandsReachEachNodeAndInWhatOrder) {
  struct Case {
    Names list;
    Names nameserver;  // sections and commands on node1
    Names other;       // on node2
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list));
    SIM_OK(cluster_->ClearCalls());
    ClusterData data = Collect(platform::Deadline::After(60s), {kNode1, kNode2}, c.list, false);

    ASSERT_EQ(data.Nodes.size(), 2u);
    EXPECT_EQ(sectionsOf(data.Nodes.at(kNode1.Host)), c.nameserver);
    EXPECT_EQ(sectionsOf(data.Nodes.at(kNode2.Host)), c.other);
    EXPECT_EQ(commandsTo(kNode1.Host), commandsOf(c.nameserver));
    EXPECT_EQ(commandsTo(kNode2.Host), commandsOf(c.other));
  }
}

TEST_F(CollectTest, KeyAndPasswordLoginsReachTheNodes) {
  ClusterData data = Collect(platform::Deadline::After(60s), {kNode1, kNode2}, {"rqlite"}, false);

  auto key = callsTo(kNode1.Host);
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0].argv, (std::vector<std::string>{
                             "ssh", "-n", "-o", "StrictHostKeyChecking=accept-new", "-o",
                             "ConnectTimeout=10", "-o", "BatchMode=yes", "-i", "keys/k1",
                             "ubuntu@192.0.2.11", kRQLiteCommand}));
  EXPECT_FALSE(key[0].sshpass.has_value());

  auto password = callsTo(kNode2.Host);
  ASSERT_EQ(password.size(), 1u);
  EXPECT_EQ(password[0].argv, (std::vector<std::string>{
                                  "sshpass", "-e", "ssh", "-n", "-o",
                                  "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10",
                                  "ubuntu@192.0.2.12", kRQLiteCommand}));
  EXPECT_EQ(password[0].sshpass, "s3cret");

  // Both logins got through: the simulated node2 accepts only its password.
  EXPECT_TRUE(data.Nodes.at(kNode1.Host).RQLite->Responsive);
  EXPECT_TRUE(data.Nodes.at(kNode2.Host).RQLite->Responsive);

  Node wrong = kNode2;
  wrong.Password = "guess";
  data = Collect(platform::Deadline::After(60s), {wrong}, {"rqlite", "olric"}, false);
  EXPECT_FALSE(data.Nodes.at(wrong.Host).RQLite->Responsive);
  EXPECT_FALSE(data.Nodes.at(wrong.Host).Olric->ServiceActive);
}

TEST_F(CollectTest, HealthyClusterIsReadInFull) {
  ClusterData data = Collect(platform::Deadline::After(60s), {kNode1, kNode2, kNode3}, {}, true);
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
  EXPECT_EQ(ns.System->MemoryRaw, "7937,2315,911");
  EXPECT_EQ(ns.System->DiskRaw, "79G,23G,53G,31%");
  EXPECT_EQ(ns.System->UptimeRaw, "2025-09-09 08:07:51");
  EXPECT_EQ(data.Nodes.at(kNode2.Host).System->Services.at("coredns"), "inactive");
  EXPECT_EQ(data.Nodes.at(kNode3.Host).RQLite->Status->RaftState, "Follower");
}

TEST_F(CollectTest, DegradedNodesShowInTheirSections) {
  // node1 lags behind, node2's RQLite is stopped, node3 has broken services.
  SIM_OK(cluster_->SetJSON(kNode1.Host, "status.json", "/store/raft/commit_index", "48300"));
  SIM_OK(cluster_->StopRQLite(kNode2.Host));
  SIM_OK(cluster_->SetUnit(kNode3.Host, "caddy", "failed"));
  SIM_OK(cluster_->SetUnit(kNode3.Host, "zelnar-ipfs-cluster", "inactive"));
  SIM_OK(cluster_->WriteFile(kNode3.Host, "sudo-needs-password", ""));
  SIM_OK(cluster_->SetReadyzCode(kNode3.Host, 503));

  ClusterData data = Collect(platform::Deadline::After(60s), {kNode1, kNode2, kNode3}, {}, false);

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
  EXPECT_EQ(stopped.Readyz->RawBody, "EXIT:7");

  const NodeData& broken = data.Nodes.at(kNode3.Host);
  EXPECT_TRUE(broken.RQLite->Responsive);
  EXPECT_FALSE(broken.RQLite->Readyz->Ready);
  EXPECT_EQ(broken.RQLite->Readyz->RawBody, "EXIT:22");
  EXPECT_EQ(broken.System->Services.at("caddy"), "failed");
  EXPECT_EQ(broken.System->Services.size(), 8u);
  EXPECT_FALSE(broken.IPFS->DaemonActive);
  EXPECT_FALSE(broken.IPFS->ClusterActive);
  EXPECT_FALSE(broken.WireGuard->InterfaceUp);
  EXPECT_TRUE(broken.WireGuard->WgIP.empty());
  EXPECT_TRUE(broken.Olric->ServiceActive);
}

TEST_F(CollectTest, DownAndHangingNodesEndByTheDeadlineWithEverySection) {
  SIM_OK(cluster_->MarkDown(kNode2.Host));
  SIM_OK(cluster_->MarkHanging(kNode3.Host));

  const auto start = std::chrono::steady_clock::now();
  ClusterData data = Collect(platform::Deadline::After(3s), {kNode1, kNode2, kNode3}, {}, false);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_LT(elapsed, 20s);
  EXPECT_GE(data.Duration, 2s);  // the hanging node held on until the deadline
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
  // The refusing node was tried by every probe; after the hanging call was
  // stopped at the deadline, no further process was started for node3.
  EXPECT_EQ(callsTo(kNode2.Host).size(), 5u);
  EXPECT_EQ(callsTo(kNode3.Host).size(), 1u);
}

TEST_F(CollectTest, ExpiredDeadlineStartsNothingButFillsEverySection) {
  ClusterData data =
      Collect(platform::Deadline::After(-1s), {kNode1, kNode2, kNode3}, {}, false);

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
  ASSERT_TRUE(calls.ok());
  EXPECT_TRUE(calls.value().empty());
}

TEST_F(CollectTest, DuplicateHostsAreProbedInFullAndKeptOnce) {
  Node admin = kNode1;
  admin.User = "admin";
  ClusterData data = Collect(platform::Deadline::After(60s), {kNode1, admin, kNode3}, {"olric"}, false);

  ASSERT_EQ(data.Nodes.size(), 2u);
  const std::string& user = data.Nodes.at(kNode1.Host).Node.User;
  EXPECT_TRUE(user == "ubuntu" || user == "admin") << user;
  std::multiset<std::string> targets;
  for (const sim::Call& c : callsTo(kNode1.Host)) targets.insert(c.target);
  EXPECT_EQ(targets, (std::multiset<std::string>{"admin@192.0.2.11", "ubuntu@192.0.2.11"}));
}

TEST_F(CollectTest, NodesAreVisitedInParallel) {
  std::vector<Node> nodes;
  for (int i = 0; i < 10; ++i) {
    Node n{"devnet", "ubuntu", "192.0.2." + std::to_string(100 + i), "", "node", "keys/k"};
    SIM_OK(cluster_->CloneHost(kNode1.Host, n.Host));
    SIM_OK(cluster_->SetDelay(n.Host, 1));
    nodes.push_back(n);
  }

  const auto start = std::chrono::steady_clock::now();
  ClusterData data = Collect(platform::Deadline::After(60s), nodes, {"rqlite"}, false);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // One second per node; in sequence this would take ten.
  EXPECT_LT(elapsed, 6s);
  ASSERT_EQ(data.Nodes.size(), 10u);
  for (const auto& [host, d] : data.Nodes) EXPECT_TRUE(d.RQLite->Responsive) << host;
}

}  // namespace
}  // namespace inspector
