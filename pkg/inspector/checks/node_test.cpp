// The whole-node checks over hand-made clusters: the parsers of `wg show`,
// each check's thresholds and its skips on unreadable values, the bound on
// per-element results, the skips of a node not reached, and the catalogue
// held to what the checks produce.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/checks/node.h"
#include "tests/support/wireguard_fixtures.h"

namespace {

using inspector::CheckResult;
using inspector::ClusterData;
using inspector::NodeData;

// A `wg show` report with a peer for each given wg0 address.
std::string wgShow(const std::vector<std::string>& peer_ips,
                   const std::string& handshake = "35 seconds", bool keepalive = true) {
  std::string text =
      "10.0.0.9\ninterface: wg0\n  public key: K=\n  private key: (hidden)\n  listening port: 51820\n";
  for (const std::string& ip : peer_ips) {
    text +=
        fmt::format("\npeer: P{}=\n  endpoint: 192.0.2.1:51820\n  allowed ips: {}/32\n", ip, ip);
    if (!handshake.empty()) text += "  latest handshake: " + handshake + " ago\n";
    text += "  transfer: 1 MiB received, 2 MiB sent\n";
    if (keepalive) text += "  persistent keepalive: every 25 seconds\n";
  }
  return text;
}

// Node i (1-based) of a healthy cluster of `count`: every section present
// and good, node 1 the nameserver.
NodeData healthyNode(int i, int count) {
  NodeData n;
  n.Node.User = "ops";
  n.Node.Host = fmt::format("192.0.2.{}", 10 + i);
  n.Node.Role = i == 1 ? "nameserver" : "node";
  n.Reached = true;
  n.Olric = inspector::OlricData{true, "", "active"};
  n.IPFS = inspector::IPFSData{true, true, "", "", "active", "active"};
  if (i == 1) n.DNS = inspector::DNSData{true, "active"};
  std::vector<std::string> peers;
  for (int j = 1; j <= count; ++j) {
    if (j != i) peers.push_back(fmt::format("10.0.0.{}", j));
  }
  n.WireGuard = testsupport::WireGuardRecord(true, wgShow(peers), fmt::format("10.0.0.{}", i));
  inspector::SystemData sys;
  for (const char* unit : {"zelnar-node", "zelnar-ipfs", "zelnar-ipfs-cluster", "zelnar-olric",
                           "zelnar-anyone-relay", "zelnar-anyone-client", "caddy"}) {
    sys.Services[unit] = "active";
  }
  sys.Services["coredns"] = i == 1 ? "active" : "inactive";
  sys.Memory = inspector::HostMemory{8000, 2000};
  sys.Disk = inspector::HostDisk{"79G", "23G", "53G", 31};
  sys.Boot = "2025-09-09 08:07:51";
  n.System = sys;
  return n;
}

ClusterData cluster(int count, const std::function<void(std::vector<NodeData>&)>& change = {}) {
  std::vector<NodeData> nodes;
  for (int i = 1; i <= count; ++i) nodes.push_back(healthyNode(i, count));
  if (change) change(nodes);
  ClusterData data;
  for (NodeData& n : nodes) data.Nodes[n.Node.Host] = std::move(n);
  return data;
}

std::vector<CheckResult> allNodeChecks(const ClusterData& data) {
  std::vector<CheckResult> out;
  for (auto check : {checks::CheckSSHReach, checks::CheckOlric, checks::CheckIPFS, checks::CheckDNS,
                     checks::CheckWireGuard, checks::CheckHost}) {
    std::vector<CheckResult> found = check(data);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// "status id node: message" of every result that is not a pass.
std::vector<std::string> problems(const std::vector<CheckResult>& results) {
  std::vector<std::string> out;
  for (const CheckResult& r : results) {
    if (r.Status != inspector::StatusPass)
      out.push_back(fmt::format("{} {} {}: {}", r.Status, r.ID, r.Node, r.Message));
  }
  return out;
}

TEST(WgShow, Addresses) {
  struct Cidr {
    std::string cidr, ip;
    bool in;
  };
  for (const Cidr& c : std::vector<Cidr>{{"10.0.0.2/32", "10.0.0.2", true},
                                         {"10.0.0.2/32", "10.0.0.3", false},
                                         {"10.1.0.0/16", "10.1.200.7", true},
                                         {"0.0.0.0/0", "192.0.2.1", true},
                                         {"10.0.0.2", "10.0.0.2", true},
                                         {"10.0.0.2/33", "10.0.0.2", false},
                                         {"fd00::2/128", "10.0.0.2", false},
                                         {"10.0.0.2/32", "10.0.0", false}}) {
    EXPECT_EQ(checks::cidrContains(c.cidr, c.ip), c.in) << c.cidr << " " << c.ip;
  }
}

// Each fault gives one result that is not a pass, on the node it is on,
// naming the cause; unreadable values skip.
TEST(NodeChecks, FaultsAndThresholds) {
  using Nodes = std::vector<NodeData>;
  struct Case {
    std::string name;
    std::function<void(Nodes&)> change;
    std::vector<std::string> want;
  };
  const std::string n2 = "ops@192.0.2.12";
  const Case cases[] = {
      {"healthy", {}, {}},
      {"olric stopped",
       [](Nodes& n) {
         n[1].Olric->ServiceActive = false;
         n[1].System->Services["zelnar-olric"] = "failed";
       },
       {"fail olric.active " + n2 + ": zelnar-olric failed"}},
      {"ipfs cluster inactive",
       [](Nodes& n) {
         n[1].IPFS = inspector::IPFSData{};
         n[1].System->Services["zelnar-ipfs-cluster"] = "inactive";
       },
       {"fail ipfs.active " + n2 + ": zelnar-ipfs-cluster inactive"}},
      {"ipfs down, no host probe",
       [](Nodes& n) {
         n[1].IPFS = inspector::IPFSData{};
         n[1].System.reset();
       },
       {"fail ipfs.active " + n2 + ": zelnar-ipfs or zelnar-ipfs-cluster not active"}},
      {"coredns stopped on the nameserver",
       [](Nodes& n) {
         n[0].DNS->CoreDNSActive = false;
         n[0].System->Services["coredns"] = "inactive";
       },
       {"fail dns.coredns_active ops@192.0.2.11: coredns inactive"}},
      {"caddy failed",
       [](Nodes& n) { n[1].System->Services["caddy"] = "failed"; },
       {"fail system.services " + n2 + ": caddy failed"}},
      {"optional unit stopped",
       [](Nodes& n) { n[1].System->Services["zelnar-anyone-relay"] = "inactive"; },
       {}},
      {"memory at 91 %",
       [](Nodes& n) {
         n[1].System->Memory = {{1000, 910}};
       },
       {"warn system.memory " + n2 + ": used 910 of 1000 MiB (91%)"}},
      {"memory at 96 %",
       [](Nodes& n) {
         n[1].System->Memory = {{1000, 960}};
       },
       {"fail system.memory " + n2 + ": used 960 of 1000 MiB (96%)"}},
      {"memory at 90 % passes",
       [](Nodes& n) {
         n[1].System->Memory = {{1000, 900}};
       },
       {}},
      {"memory unreadable (no Mem: line)",
       [](Nodes& n) { n[1].System->Memory.reset(); },
       {"skip system.memory " + n2 + ": no usable Mem: line from free -m"}},
      {"disk at 81 %",
       [](Nodes& n) {
         n[1].System->Disk = {{"40G", "32G", "8G", 81}};
       },
       {"warn system.disk " + n2 + ": 81% used (32G of 40G, 8G free)"}},
      {"disk at 91 %",
       [](Nodes& n) {
         n[1].System->Disk = {{"40G", "36G", "4G", 91}};
       },
       {"fail system.disk " + n2 + ": 91% used (36G of 40G, 4G free)"}},
      {"disk unreadable",
       [](Nodes& n) { n[1].System->Disk.reset(); },
       {"skip system.disk " + n2 + ": no usable line from df -h /"}},
      {"boot time unknown",
       [](Nodes& n) { n[1].System->Boot.clear(); },
       {"skip system.uptime " + n2 + ": uptime -s gave nothing"}},
      {"wg0 down",
       [](Nodes& n) { n[1].WireGuard = inspector::WireGuardData{}; },
       {"fail wireguard.interface " + n2 +
        ": wg0 has no IPv4 address, or sudo wg show wg0 failed"}},
      {"a peer missing on one node",
       [](Nodes& n) { testsupport::SetWireGuardShow(*n[1].WireGuard, wgShow({"10.0.0.1"})); },
       {"fail wireguard.peer_count " + n2 + ": 1 peers, 2 other nodes in the environment",
        "fail wireguard.mesh " + n2 + ": no peer for ops@192.0.2.13 (10.0.0.3)"}},
      {"stale handshake",
       [](Nodes& n) {
         testsupport::SetWireGuardShow(*n[1].WireGuard,
                                       wgShow({"10.0.0.1", "10.0.0.3"}, "4 minutes"));
       },
       {"warn wireguard.handshake " + n2 +
            ": peer 10.0.0.1 (ops@192.0.2.11): latest handshake 240 s ago",
        "warn wireguard.handshake " + n2 +
            ": peer 10.0.0.3 (ops@192.0.2.13): latest handshake 240 s ago"}},
      {"handshake gone past 300 s and never",
       [](Nodes& n) {
         testsupport::SetWireGuardShow(
             *n[1].WireGuard,
             "10.0.0.2\ninterface: wg0\n\npeer: A=\n  allowed ips: 10.0.0.1/32\n"
             "  latest handshake: 5 minutes, 1 second ago\n  persistent keepalive: every 25 seconds\n"
             "\npeer: B=\n  allowed ips: 10.0.0.3/32\n  persistent keepalive: every 25 seconds\n");
       },
       {"fail wireguard.handshake " + n2 +
            ": peer 10.0.0.1 (ops@192.0.2.11): latest handshake 301 s ago",
        "fail wireguard.handshake " + n2 + ": peer 10.0.0.3 (ops@192.0.2.13): no handshake yet"}},
      {"no keepalive: age shown, not judged",
       [](Nodes& n) {
         testsupport::SetWireGuardShow(*n[1].WireGuard,
                                       wgShow({"10.0.0.1", "10.0.0.3"}, "2 hours", false));
       },
       {}},
      {"not reached",
       [](Nodes& n) {
         n[2].Reached = false;
         n[2].UnreachedReason = "ssh: connect to host 192.0.2.13 port 22: Connection refused";
       },
       {"fail ssh.reachable ops@192.0.2.13: ssh: connect to host 192.0.2.13 port 22: Connection refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problems(allNodeChecks(cluster(3, c.change))), c.want);
  }
}

// A peer kept alive is judged by how often WireGuard's own timers renew an
// idle session: up to REJECT_AFTER_TIME + its keepalive + 6 s passes, then
// warns until 300 s, or fails at once where that age is past 300 s.
TEST(NodeChecks, HandshakeAgeAgainstWireGuardTimers) {
  struct Case {
    std::string handshake;  // the value of the latest handshake line
    int keepalive;          // 0: none
    std::string want;       // status, or the problem as problems() gives it
  };
  const std::string who = "ops@192.0.2.12: peer 10.0.0.1 (ops@192.0.2.11): ";
  const Case cases[] = {
      {"3 minutes, 10 seconds ago", 25, "pass"},  // renewed at 165 s + 25 on an idle link
      {"3 minutes, 31 seconds ago", 25, "pass"},  // 211 = 180 + 25 + 6
      {"3 minutes, 32 seconds ago", 25,
       "warn wireguard.handshake " + who + "latest handshake 212 s ago"},
      {"3 minutes, 16 seconds ago", 10, "pass"},
      {"3 minutes, 17 seconds ago", 10,
       "warn wireguard.handshake " + who + "latest handshake 197 s ago"},
      {"5 minutes ago", 25, "warn wireguard.handshake " + who + "latest handshake 300 s ago"},
      {"5 minutes, 1 second ago", 25,
       "fail wireguard.handshake " + who + "latest handshake 301 s ago"},
      {"5 minutes, 6 seconds ago", 120, "pass"},  // 306 = 180 + 120 + 6
      {"5 minutes, 7 seconds ago", 120,
       "fail wireguard.handshake " + who + "latest handshake 307 s ago"},
      {"(System clock wound backward; connection problems may ensue.)", 25,
       "warn wireguard.handshake " + who +
           "latest handshake is ahead of the node's clock (the clock was wound backward), its age "
           "unknown; the peer may refuse this node's handshakes"},
      {"(System clock wound backward; connection problems may ensue.)", 0,
       "warn wireguard.handshake " + who +
           "latest handshake is ahead of the node's clock (the clock was wound backward), its age "
           "unknown; the peer may refuse this node's handshakes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handshake + fmt::format(", keepalive {}", c.keepalive));
    // Node 2's first peer has the case's handshake; its second is healthy,
    // so the rest of the report is read as before.
    const ClusterData data = cluster(3, [&](std::vector<NodeData>& n) {
      std::string show = wgShow({"10.0.0.3"});
      show += "\npeer: A=\n  allowed ips: 10.0.0.1/32\n  latest handshake: " + c.handshake + "\n";
      if (c.keepalive > 0)
        show += fmt::format("  persistent keepalive: every {} seconds\n", c.keepalive);
      testsupport::SetWireGuardShow(*n[1].WireGuard, show);
    });
    const std::vector<std::string> got = problems(checks::CheckWireGuard(data));
    EXPECT_EQ(got,
              c.want == "pass" ? std::vector<std::string>{} : std::vector<std::string>{c.want});
  }
}

// A node whose own wg0 is down is its one failure: the other nodes'
// handshakes with it that fail or warn skip naming it and that cause (the
// peer found by its endpoint, the node having no wg0 address), and no mesh
// pair with it is judged. A peer whose allowed IPs cover a node with wg0
// up, or whose endpoint is no down node's, is judged as before.
TEST(NodeChecks, AWireGuardInterfaceDownIsOneFailure) {
  using Nodes = std::vector<NodeData>;
  // Node i's report: each peer j at its host's endpoint, with `peer(j)`'s
  // handshake lines.
  const auto show = [](int i, const std::function<std::string(int)>& peer) {
    std::string text = fmt::format("10.0.0.{}\ninterface: wg0\n  public key: K{}=\n", i, i);
    for (int j = 1; j <= 3; ++j) {
      if (j == i) continue;
      text +=
          fmt::format("\npeer: P{}=\n  endpoint: 192.0.2.{}:51820\n  allowed ips: 10.0.0.{}/32\n",
                      j, 10 + j, j);
      text += peer(j);
    }
    return text;
  };
  const std::string keep = "  persistent keepalive: every 25 seconds\n";
  const auto recent = [&](int) { return "  latest handshake: 20 seconds ago\n" + keep; };
  struct Case {
    std::string name;
    std::function<std::string(int)> peer2;  // the handshake lines for node 2 on nodes 1 and 3
    std::function<void(Nodes&)> more;
    std::vector<std::string> want;
  };
  const std::string n1 = "ops@192.0.2.11", n3 = "ops@192.0.2.13";
  const std::string down =
      "fail wireguard.interface ops@192.0.2.12: wg0 has no IPv4 address, or sudo wg show wg0 failed";
  const Case cases[] = {
      {"never a handshake",
       [&](int) { return keep; },
       {},
       {"skip wireguard.handshake " + n1 + ": no handshake with ops@192.0.2.12: its wg0 is down",
        down,
        "skip wireguard.handshake " + n3 + ": no handshake with ops@192.0.2.12: its wg0 is down"}},
      {"a handshake gone stale and one late",
       [&](int j) {
         return std::string(j == 1 ? "  latest handshake: 6 minutes ago\n"
                                   : "  latest handshake: 4 minutes ago\n") +
                keep;
       },
       {},
       {"skip wireguard.handshake " + n1 +
            ": no handshake with ops@192.0.2.12 for 360 s: its wg0 is down",
        down,
        "skip wireguard.handshake " + n3 +
            ": no handshake with ops@192.0.2.12 for 240 s: its wg0 is down"}},
      {"a recent handshake still passes", recent, {}, {down}},
      {"node 1 lacks its peer too",
       [&](int) { return keep; },
       [&](Nodes& n) {
         testsupport::SetWireGuardShow(
             *n[0].WireGuard,
             "10.0.0.1\ninterface: wg0\n\npeer: P3=\n  endpoint: 192.0.2.13:51820\n"
             "  allowed ips: 10.0.0.3/32\n" +
                 recent(3));
       },
       {"fail wireguard.peer_count " + n1 + ": 1 peers, 2 other nodes in the environment", down,
        "skip wireguard.handshake " + n3 + ": no handshake with ops@192.0.2.12: its wg0 is down"}},
      {"a peer at another endpoint is judged",
       [&](int) { return keep; },
       [&](Nodes& n) {
         for (inspector::WireGuardPeer& peer : *n[2].WireGuard->Peers) {
           if (peer.Endpoint == "192.0.2.12:51820") peer.Endpoint = "198.51.100.7:51820";
         }
       },
       {"skip wireguard.handshake " + n1 + ": no handshake with ops@192.0.2.12: its wg0 is down",
        down, "fail wireguard.handshake " + n3 + ": peer 10.0.0.2/32: no handshake yet"}},
      {"wg0 up again: judged as usual",
       [&](int) { return keep; },
       [](Nodes& n) {
         n[1].WireGuard =
             testsupport::WireGuardRecord(true, "10.0.0.2\ninterface: wg0\n", "10.0.0.2");
       },
       {"fail wireguard.handshake " + n1 + ": peer 10.0.0.2 (ops@192.0.2.12): no handshake yet",
        "fail wireguard.peer_count ops@192.0.2.12: 0 peers, 2 other nodes in the environment",
        "fail wireguard.handshake " + n3 + ": peer 10.0.0.2 (ops@192.0.2.12): no handshake yet",
        "fail wireguard.mesh ops@192.0.2.12: no peer for ops@192.0.2.11 (10.0.0.1)",
        "fail wireguard.mesh ops@192.0.2.12: no peer for ops@192.0.2.13 (10.0.0.3)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClusterData data = cluster(3, [&](Nodes& n) {
      for (int i : {1, 3}) {
        testsupport::SetWireGuardShow(
            *n[i - 1].WireGuard, show(i, [&](int j) { return j == 2 ? c.peer2(i) : recent(j); }));
      }
      n[1].WireGuard = inspector::WireGuardData{};
      if (c.more) c.more(n);
    });
    EXPECT_EQ(problems(checks::CheckWireGuard(data)), c.want);
  }
}

// The probes of `n` from `at` on, marked as the collector marks them when
// the probe `at` was cut by `how`: that one cut, the later ones not run,
// each section the zero record.
void cutFrom(NodeData& n, const std::string& at, inspector::ProbeCut how) {
  std::vector<std::string> order = {"rqlite", "olric", "ipfs", "dns", "wireguard", "system"};
  if (!n.Node.IsNameserver()) order.erase(order.begin() + 3);
  const auto first = std::find(order.begin(), order.end(), at);
  for (auto it = first; it != order.end(); ++it) {
    n.Incomplete.push_back({*it, at, how, it != first});
    if (*it == "rqlite") n.RQLite = inspector::RQLiteData{};
    if (*it == "olric") n.Olric = inspector::OlricData{};
    if (*it == "ipfs") n.IPFS = inspector::IPFSData{};
    if (*it == "dns") n.DNS = inspector::DNSData{};
    if (*it == "wireguard") n.WireGuard = inspector::WireGuardData{};
    if (*it == "system") n.System = inspector::SystemData{};
  }
}

// A probe that did not complete fails each of its checks with the cause,
// once per node; the probes after it skip as not run; none reads as a
// service down, and the other nodes' cross-node results leave it out.
TEST(NodeChecks, ProbeThatDidNotCompleteFailsAndTheLaterOnesSkip) {
  using Nodes = std::vector<NodeData>;
  using inspector::ProbeCut;
  struct Case {
    std::string name;
    std::function<void(Nodes&)> change;
    std::vector<std::string> want;
  };
  const std::string n1 = "ops@192.0.2.11", n2 = "ops@192.0.2.12", n3 = "ops@192.0.2.13";
  const auto host = [](const std::string& status, const std::string& node, const std::string& msg) {
    std::vector<std::string> out;
    for (const char* id : {"system.services", "system.memory", "system.disk", "system.uptime"}) {
      out.push_back(fmt::format("{} {} {}: {}", status, id, node, msg));
    }
    return out;
  };
  const auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string rqlite = "not run: RQLite probe did not answer within the deadline";
  const std::string ipfs = "IPFS probe output exceeds 16 MiB";
  const std::string shell = "not run: RQLite probe: the login shell did not run the commands";
  const Case cases[] = {
      {"deadline in probe 1", [](Nodes& n) { cutFrom(n[1], "rqlite", ProbeCut::kDeadline); },
       joined({"skip olric.active " + n2 + ": " + rqlite, "skip ipfs.active " + n2 + ": " + rqlite,
               "skip wireguard.interface " + n2 + ": " + rqlite},
              host("skip", n2, rqlite))},
      {"output bound in probe 3 of the nameserver",
       [](Nodes& n) { cutFrom(n[0], "ipfs", ProbeCut::kOutputBound); },
       joined({"fail ipfs.active " + n1 + ": " + ipfs,
               "skip dns.coredns_active " + n1 + ": not run: " + ipfs,
               "skip wireguard.interface " + n1 + ": not run: " + ipfs},
              host("skip", n1, "not run: " + ipfs))},
      {"WireGuard probe interrupted",
       [](Nodes& n) { cutFrom(n[2], "wireguard", ProbeCut::kInterrupted); },
       joined({"fail wireguard.interface " + n3 + ": WireGuard probe interrupted"},
              host("skip", n3, "not run: WireGuard probe interrupted"))},
      {"host probe past the deadline",
       [](Nodes& n) { cutFrom(n[2], "system", ProbeCut::kDeadline); },
       host("fail", n3, "host probe did not answer within the deadline")},
      {"no command run", [](Nodes& n) { cutFrom(n[1], "rqlite", ProbeCut::kNoCommand); },
       joined({"skip olric.active " + n2 + ": " + shell, "skip ipfs.active " + n2 + ": " + shell,
               "skip wireguard.interface " + n2 + ": " + shell},
              host("skip", n2, shell))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CheckResult> results = allNodeChecks(cluster(3, c.change));
    EXPECT_EQ(problems(results), c.want);
    // The mesh compares the other two nodes only, whole.
    if (c.name != "output bound in probe 3 of the nameserver" &&
        c.name != "host probe past the deadline") {
      const auto mesh = std::find_if(results.begin(), results.end(),
                                     [](const CheckResult& r) { return r.ID == "wireguard.mesh"; });
      ASSERT_NE(mesh, results.end());
      EXPECT_EQ(mesh->Message, "each of 2 nodes has a peer for every other");
    }
  }
}

// A unit runs when is-active printed "active" or "reloading", for every
// unit check, and a running unit that is not plainly active is named; the
// WireGuard address must be an IPv4 address.
TEST(NodeChecks, UnitStatesAndTheWireGuardAddressAreReadOneWay) {
  using Nodes = std::vector<NodeData>;
  struct Case {
    std::string name;
    std::function<void(Nodes&)> change;
    std::string id;
    std::string want;  // "status message" of `id` on node 2 (node 1 for CoreDNS)
  };
  const std::string text = "10.0.0.2 This account is in maintenance";
  const Case cases[] = {
      {"Olric reloading",
       [](Nodes& n) {
         n[1].Olric = inspector::OlricData{true, "", "reloading"};
       },
       "olric.active", "pass zelnar-olric reloading"},
      {"IPFS cluster reloading",
       [](Nodes& n) { n[1].IPFS = inspector::IPFSData{true, true, "", "", "active", "reloading"}; },
       "ipfs.active", "pass zelnar-ipfs active, zelnar-ipfs-cluster reloading"},
      {"IPFS down, the host probe saw both running",
       [](Nodes& n) {
         n[1].IPFS = inspector::IPFSData{};
         n[1].System->Services["zelnar-ipfs"] = "reloading";
       },
       "ipfs.active", "fail zelnar-ipfs or zelnar-ipfs-cluster not active"},
      {"CoreDNS reloading",
       [](Nodes& n) {
         n[0].DNS = inspector::DNSData{true, "reloading"};
       },
       "dns.coredns_active", "pass coredns reloading"},
      {"caddy reloading", [](Nodes& n) { n[1].System->Services["caddy"] = "reloading"; },
       "system.services", "pass active: zelnar-node; reloading: caddy"},
      {"caddy activating", [](Nodes& n) { n[1].System->Services["caddy"] = "activating"; },
       "system.services", "fail caddy activating"},
      {"text in place of the address",
       [&](Nodes& n) { n[1].WireGuard = testsupport::WireGuardRecord(false, text, text); },
       "wireguard.interface", "fail wg0 has no IPv4 address: the probe printed \"" + text + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node = c.id == "dns.coredns_active" ? "ops@192.0.2.11" : "ops@192.0.2.12";
    std::vector<std::string> got;
    for (const CheckResult& r : allNodeChecks(cluster(3, c.change))) {
      if (r.ID == c.id && r.Node == node) got.push_back(r.Status + " " + r.Message);
    }
    EXPECT_EQ(got, std::vector<std::string>{c.want});
  }
}

TEST(NodeChecks, PerElementResultsAreBounded) {
  // One node with 100 peers, none of which handshakes.
  std::vector<std::string> ips;
  for (int i = 0; i < 100; ++i) ips.push_back(fmt::format("10.9.0.{}", i));
  ClusterData data = cluster(1, [&](std::vector<NodeData>& n) {
    testsupport::SetWireGuardShow(*n[0].WireGuard, wgShow(ips, ""));
  });
  std::vector<CheckResult> handshakes;
  for (const CheckResult& r : checks::CheckWireGuard(data)) {
    if (r.ID == "wireguard.handshake") handshakes.push_back(r);
  }
  ASSERT_EQ(handshakes.size(), checks::kMaxResultsPerList + 1);
  EXPECT_EQ(handshakes[0].Message, "peer 10.9.0.0/32: no handshake yet");
  EXPECT_EQ(handshakes[0].Element, "P10.9.0.0=");
  EXPECT_EQ(handshakes[checks::kMaxResultsPerList - 1].Element, "P10.9.0.63=");
  EXPECT_EQ(handshakes.back().Element, "(more)");
  EXPECT_EQ(handshakes.back().Status, inspector::StatusFail);
  EXPECT_EQ(
      handshakes.back().Message,
      "and 36 more peers: peer 10.9.0.64/32: no handshake yet; peer 10.9.0.65/32: no handshake "
      "yet; peer 10.9.0.66/32: no handshake yet, ...");
}

// Under --all-checks a node not reached is one failure with its cause; its
// other results, the RQLite ones too, are skips that say so.
TEST(NodeChecks, NodeNotReachedIsOneFailure) {
  auto saved = inspector::Checkers();
  inspector::Checkers().clear();
  inspector::RegisterChecker(
      {{"rqlite"}, [](const ClusterData& d, const inspector::Expectations&) {
         std::vector<CheckResult> out;
         for (const auto& [host, n] : d.Nodes) {
           out.push_back(inspector::Fail("rqlite.responsive", "RQLite HTTP endpoint responsive",
                                         "rqlite", n.Node.Name(), "curl failed",
                                         inspector::Severity::Critical));
         }
         out.push_back(inspector::Pass("rqlite.quorum", "Quorum maintained", "rqlite", "", "ok",
                                       inspector::Severity::Critical));
         return out;
       }});
  checks::RegisterNodeCheckers();
  ClusterData data = cluster(2, [](std::vector<NodeData>& n) {
    n[1] = healthyNode(2, 2);
    n[1].Reached = false;
    n[1].UnreachedReason = "Host key verification failed.";
    n[1].Olric->ServiceActive = false;
    n[1].WireGuard = inspector::WireGuardData{};
  });

  struct Mode {
    std::vector<std::string> subsystems;
    bool all_checks;
    std::size_t failures;
  };
  for (const Mode& m : {Mode{{}, false, 2}, Mode{{}, true, 2}, Mode{{"olric"}, true, 1}}) {
    SCOPED_TRACE(testing::PrintToString(m.subsystems) + (m.all_checks ? " all" : ""));
    inspector::Results results = inspector::RunChecks(data, m.subsystems, {m.all_checks});
    std::vector<std::string> fails;
    for (const CheckResult& r : results.Failures())
      fails.push_back(r.ID + " " + r.Node + ": " + r.Message);
    std::sort(fails.begin(), fails.end());
    if (!m.all_checks) {
      EXPECT_EQ(fails, (std::vector<std::string>{"rqlite.responsive ops@192.0.2.11: curl failed",
                                                 "rqlite.responsive ops@192.0.2.12: curl failed"}));
      continue;
    }
    std::vector<std::string> want = {"ssh.reachable ops@192.0.2.12: Host key verification failed."};
    if (m.subsystems.empty())
      want.insert(want.begin(), "rqlite.responsive ops@192.0.2.11: curl failed");
    EXPECT_EQ(results.Failures().size(), m.failures);
    EXPECT_EQ(fails, want);
    for (const CheckResult& r : results.Checks) {
      if (r.Node == "ops@192.0.2.12" && r.ID != "ssh.reachable") {
        EXPECT_EQ(r.Status, inspector::StatusSkip) << r.ID;
        EXPECT_EQ(r.Message, inspector::kNotReachedMessage) << r.ID;
      }
    }
  }
  inspector::Checkers() = saved;
}

// Every result of the cases above is in the catalogue with its name, scope,
// status and severity, and every listed outcome occurs.
TEST(NodeCatalogue, MatchesWhatTheChecksProduce) {
  using Nodes = std::vector<NodeData>;
  const std::vector<std::function<void(Nodes&)>> spread = {
      {},
      [](Nodes& n) {
        n[1].Reached = false;
        n[1].Olric->ServiceActive = n[1].IPFS->DaemonActive = false;
        n[0].DNS->CoreDNSActive = false;
        n[1].WireGuard = inspector::WireGuardData{};
        testsupport::SetWireGuardShow(*n[2].WireGuard, wgShow({"10.0.0.1"}, "4 minutes"));
        testsupport::SetWireGuardShow(*n[0].WireGuard,
                                      wgShow({"10.0.0.2", "10.0.0.3"}, "10 minutes"));
        n[1].System->Services["caddy"] = "failed";
        n[1].System->Memory = {{100, 92}};
        n[2].System->Memory = {{100, 99}};
        n[1].System->Disk = {{"1G", "1G", "0", 85}};
        n[2].System->Disk = {{"1G", "1G", "0", 95}};
        n[0].System = inspector::SystemData{};
      },
      [](Nodes& n) {
        n[0].Reached.reset();
        testsupport::SetWireGuardShow(*n[0].WireGuard, "garbage");
        n[1].WireGuard = inspector::WireGuardData{};
        n[2].WireGuard = inspector::WireGuardData{};
      },
      [](Nodes& n) { testsupport::SetWireGuardShow(*n[2].WireGuard, wgShow({"10.0.0.1"})); },
      // wg0 down on a node another lists at its host's endpoint.
      [](Nodes& n) {
        n[1].WireGuard = inspector::WireGuardData{};
        std::string show = wgShow({"10.0.0.2", "10.0.0.3"}, "10 minutes");
        show.replace(show.find("192.0.2.1:"), 10, "192.0.2.12:");
        testsupport::SetWireGuardShow(*n[0].WireGuard, show);
      },
      // Probes that did not complete: cut, and not run after a cut.
      [](Nodes& n) {
        cutFrom(n[1], "rqlite", inspector::ProbeCut::kDeadline);
        cutFrom(n[0], "ipfs", inspector::ProbeCut::kOutputBound);
        cutFrom(n[2], "system", inspector::ProbeCut::kInterrupted);
      },
  };
  std::set<std::tuple<std::string, std::string, bool, std::string, int>> listed, seen;
  for (const checks::CheckInfo& info : checks::NodeCatalogue()) {
    for (const checks::CheckOutcome& o : info.outcomes) {
      listed.emplace(std::string(info.id), std::string(info.name), info.per_node,
                     std::string(o.status), static_cast<int>(o.severity));
    }
  }
  for (const auto& change : spread) {
    std::set<std::tuple<std::string, std::string, std::string>> identities;
    for (const CheckResult& r : allNodeChecks(cluster(3, change))) {
      // Per-node checks always name their node; the mesh check names the
      // node that lacks a peer, and its summary none.
      const bool per_node = r.ID != "wireguard.mesh";
      if (per_node) {
        EXPECT_FALSE(r.Node.empty()) << r.ID;
      }
      // Results of one check on one node differ in their element.
      EXPECT_TRUE(identities.emplace(r.ID, r.Node, r.Element).second)
          << r.ID << " " << r.Node << " " << r.Element;
      const auto key =
          std::make_tuple(r.ID, r.Name, per_node, r.Status, static_cast<int>(r.Severity));
      EXPECT_TRUE(listed.contains(key)) << r.ID << " " << r.Status;
      seen.insert(key);
    }
  }
  for (const auto& key : listed) {
    EXPECT_TRUE(seen.contains(key))
        << std::get<0>(key) << " " << std::get<3>(key) << " never occurred";
  }

  // Each registered checker lists as its per-node checks exactly those it
  // gives: the series the metrics keep on every node.
  const std::vector<inspector::Checker> saved = inspector::Checkers();
  inspector::Checkers().clear();
  checks::RegisterNodeCheckers();
  for (const inspector::Checker* checker : inspector::SelectedCheckers({}, true)) {
    std::set<std::string> given;
    for (const auto& change : spread) {
      for (const CheckResult& r : checker->fn(cluster(3, change), inspector::kNoExpectations)) {
        if (!r.Node.empty() && r.ID != "wireguard.mesh") given.insert(r.ID);
      }
    }
    EXPECT_EQ(std::set<std::string>(checker->node_checks.begin(), checker->node_checks.end()),
              given)
        << checker->names.front();
  }
  inspector::Checkers() = saved;
}

}  // namespace
