// Times the checks of a healthy full mesh from collected data, for
// docs/performance.md:
//
//   bench-checks [--runs R] [--big-peers P] N...
//
// For each N builds in memory the ClusterData a run over N healthy nodes
// collects with every subsystem (RQLite status and a member list of N per
// node, the unit sections, `wg show wg0` with a peer for each other node,
// the host's figures), then times RunChecks with every checker under
// --all-checks R times (default 3). With --big-peers one node's `wg show`
// lists P peers more, addresses outside the mesh. Prints one line per N:
// the peers in all, the results, and the best and median times; then the
// time of each checker run once on its own; then the --format=prometheus
// text of that run: its families, its series (sample lines), how many of
// them are per WireGuard peer, and the time to write it.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/checks/node.h"
#include "pkg/inspector/checks/rqlite.h"
#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/inspector/collector/records.h"
#include "pkg/inspector/report/report.h"

namespace {

std::string dotted(std::string_view prefix, std::size_t i) {
  return fmt::format("{}.{}.{}", prefix, i / 256, i % 256);
}

// A key as long as a WireGuard public key, distinct per address.
std::string key(std::size_t i) { return fmt::format("BenchKey{:0>35}=", i); }

void appendPeer(std::string& show, std::size_t j) {
  fmt::format_to(std::back_inserter(show),
                 "\npeer: {}\n  endpoint: {}:51820\n  allowed ips: {}/32\n"
                 "  latest handshake: 1 minute, 5 seconds ago\n"
                 "  transfer: 3.6 MiB received, 4.5 MiB sent\n"
                 "  persistent keepalive: every 25 seconds\n",
                 key(j), dotted("198.18", j), dotted("10.0", j));
}

inspector::ClusterData healthyMesh(std::size_t n, std::size_t big_peers) {
  inspector::RQLiteNodes members;
  for (std::size_t j = 0; j < n; ++j) {
    inspector::RQLiteNode m;
    m.Addr = dotted("10.0", j) + ":7001";
    m.Reachable = true;
    m.Leader = j == 0;
    m.Voter = true;
    m.Time = 0.001;
    members[fmt::format("node-{}", j)] = m;
  }
  inspector::ClusterData data;
  for (std::size_t i = 0; i < n; ++i) {
    inspector::NodeData d;
    d.Node.User = "ops";
    d.Node.Host = dotted("198.18", i);
    d.Node.Role = i == 0 ? "nameserver" : "node";
    d.Node.Line = i + 1;
    d.Reached = true;

    inspector::RQLiteStatus s;
    s.RaftState = i == 0 ? "Leader" : "Follower";
    s.LeaderNodeID = "node-0";
    s.LeaderAddr = dotted("10.0", 0) + ":7001";
    s.NodeID = fmt::format("node-{}", i);
    s.Term = 5;
    s.AppliedIndex = s.CommitIndex = s.LastLogIndex = s.DBAppliedIndex = s.FsmIndex = 12000;
    s.LastContact = "12ms";
    s.LastLogTerm = 5;
    s.NumPeers = static_cast<std::int64_t>(n) - 1;
    s.LastSnapshot = 8192;
    s.Voter = s.VoterReported = true;
    s.DBSize = 1 << 20;
    s.DBSizeFriendly = "1.0MB";
    s.Version = "v8.36.1";
    s.Goroutines = 40;
    s.HeapAlloc = 64 << 20;
    inspector::RQLiteData rq;
    rq.Responsive = true;
    rq.Status = s;
    rq.Nodes = members;
    rq.Readyz = inspector::RQLiteReadyz{true, "ready", "ready", "ready", ""};
    d.RQLite = std::move(rq);

    d.Olric = inspector::OlricData{true, ""};
    d.IPFS = inspector::IPFSData{true, true, "", ""};
    if (i == 0) d.DNS = inspector::DNSData{true};

    std::string show = fmt::format(
        "interface: wg0\n  public key: {}\n  private key: (hidden)\n  listening port: 51820\n",
        key(i));
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i) appendPeer(show, j);
    }
    if (i == 0) {
      for (std::size_t j = 0; j < big_peers; ++j) appendPeer(show, 65536 * 4 + j);
    }
    // As the WireGuard probe reads its answer.
    d.WireGuard =
        inspector::WireGuardData{true, true, dotted("10.0", i), inspector::parseWgShow(show)};

    inspector::SystemData sys;
    for (const char* unit : {"zelnar-node", "zelnar-ipfs", "zelnar-ipfs-cluster", "zelnar-olric",
                             "caddy", "coredns"}) {
      sys.Services[unit] = "active";
    }
    sys.Memory = inspector::HostMemory{8000, 2000};
    sys.Disk = inspector::HostDisk{"79G", "23G", "53G", 31};
    sys.Boot = "2025-09-09 08:07:51";
    d.System = std::move(sys);
    data.Nodes[d.Node.Host] = std::move(d);
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::size_t big_peers = 0;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--big-peers" && i + 1 < argc) {
      big_peers = static_cast<std::size_t>(std::atoll(argv[++i]));
    } else {
      sizes.push_back(static_cast<std::size_t>(std::atoll(arg.c_str())));
    }
  }
  if (sizes.empty() || runs < 1) {
    fmt::print(stderr, "usage: bench-checks [--runs R] [--big-peers P] N...\n");
    return 2;
  }
  checks::RegisterRQLite();
  checks::RegisterNodeCheckers();
  inspector::CheckOptions options;
  options.all_checks = true;
  for (std::size_t n : sizes) {
    const inspector::ClusterData data = healthyMesh(n, big_peers);
    std::vector<double> seconds;
    std::size_t results = 0;
    for (int r = 0; r < runs; ++r) {
      const auto start = std::chrono::steady_clock::now();
      const inspector::Results found = inspector::RunChecks(data, {}, options);
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      results = found.Checks.size();
    }
    std::sort(seconds.begin(), seconds.end());
    fmt::print("nodes={} peers={} results={} best={:.3f}s median={:.3f}s\n", n,
               n * (n - 1) + big_peers, results, seconds.front(), seconds[seconds.size() / 2]);
    // Then each checker once on its own.
    const auto timed = [&](std::string_view name, const inspector::CheckFunc& fn) {
      const auto start = std::chrono::steady_clock::now();
      const std::size_t count = fn(data, inspector::kNoExpectations).size();
      fmt::print("  {}: {:.3f}s, {} results\n", name,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 count);
    };
    for (const inspector::Checker* checker : inspector::SelectedCheckers({}, true)) {
      timed(checker->names.front(), checker->fn);
    }
    inspector::RunFacts facts;
    facts.env = "bench";
    facts.nodes_inspected = facts.nodes_reached = n;
    facts.data = &data;
    facts.node_checks = inspector::SelectedNodeChecks({}, true);
    const inspector::Results found = inspector::RunChecks(data, {}, options);
    const auto start = std::chrono::steady_clock::now();
    std::ostringstream text;
    inspector::PrintPrometheus(found, facts, text);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t families = 0, series = 0, per_peer = 0;
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("# TYPE ")) ++families;
      if (line.empty() || line[0] == '#') continue;
      ++series;
      if (line.starts_with("velmo_wireguard_peer_")) ++per_peer;
    }
    fmt::print("  metrics: {} families, {} series ({} per peer), {} bytes, {:.3f}s\n", families,
               series, per_peer, text.str().size(), took);
  }
  return 0;
}
