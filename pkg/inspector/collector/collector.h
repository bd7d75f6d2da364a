#pragma once
// What collection gathers from the nodes of one environment, and the driver
// that gathers it: Collect runs one task per node, all at once, each running
// the selected probes of its node in a fixed order, and returns one
// ClusterData that the caller owns and that is read-only from then on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/inspector/config/config.h"
#include "pkg/inspector/ssh/ssh.h"
#include "pkg/platform/deadline.h"

namespace inspector {

// ---- RQLite section ----

struct RQLiteStatus {
  std::string RaftState;
  std::string LeaderNodeID;
  std::string LeaderAddr;
  std::string NodeID;
  std::uint64_t Term = 0;
  std::uint64_t AppliedIndex = 0;
  std::uint64_t CommitIndex = 0;
  std::uint64_t FsmPending = 0;
  std::string LastContact;
  std::uint64_t LastLogIndex = 0;
  std::uint64_t LastLogTerm = 0;
  std::int64_t NumPeers = 0;
  std::uint64_t LastSnapshot = 0;
  bool Voter = false;
  std::int64_t DBSize = 0;
  std::string DBSizeFriendly;
  std::uint64_t DBAppliedIndex = 0;
  std::uint64_t FsmIndex = 0;
  std::string Uptime;
  std::string Version;
  std::string GoVersion;
  std::int64_t Goroutines = 0;
  std::uint64_t HeapAlloc = 0;
};

struct RQLiteNode {
  std::string Addr;  // the key under which the entry stood in the member list
  bool Reachable = false;
  bool Leader = false;
  bool Voter = false;
  double Time = 0;
  std::string Error;
};

using RQLiteNodes = std::unordered_map<std::string, RQLiteNode>;

struct RQLiteReadyz {
  bool Ready = false;
  std::string Store;   // "ready", "not ready" or empty
  std::string Leader;  // likewise
  std::string Node;    // likewise
  std::string RawBody;
};

struct RQLiteData {
  bool Responsive = false;
  std::string StatusRaw;
  std::string NodesRaw;
  std::string ReadyzRaw;  // never written
  std::string DebugRaw;
  std::optional<RQLiteStatus> Status;
  std::optional<RQLiteNodes> Nodes;
  std::optional<RQLiteReadyz> Readyz;
};

// ---- service sections (collected, judged by no checker) ----

struct OlricData {
  bool ServiceActive = false;
  std::string HealthRaw;  // never written
};

struct IPFSData {
  bool DaemonActive = false;
  bool ClusterActive = false;
  std::string SwarmPeersRaw;  // never written
  std::string ClusterIDRaw;   // never written
};

struct DNSData {
  bool CoreDNSActive = false;
};

struct WireGuardData {
  bool InterfaceUp = false;
  std::string ShowRaw;
  std::string WgIP;
};

struct SystemData {
  std::unordered_map<std::string, std::string> Services;  // unit -> state text
  std::string MemoryRaw;
  std::string DiskRaw;
  std::string UptimeRaw;
};

struct NetworkData {};

// ---- per node and per run ----

struct NodeData {
  inspector::Node Node;
  // A section is absent when its subsystem was not selected (DNS: or the node
  // is no nameserver), and present whenever its probe ran, failed or not.
  std::optional<RQLiteData> RQLite;
  std::optional<OlricData> Olric;
  std::optional<IPFSData> IPFS;
  std::optional<DNSData> DNS;
  std::optional<WireGuardData> WireGuard;
  std::optional<SystemData> System;
  std::optional<NetworkData> Network;  // never written
  std::vector<std::string> Errors;     // never written
};

struct ClusterData {
  std::unordered_map<std::string, NodeData> Nodes;  // keyed by Node::Host
  std::chrono::nanoseconds Duration{0};             // wall time of the whole collection
};

// The selection rule shared by collection and checks: `name` is selected
// when `subsystems` is empty or holds `name` or "all" (exact bytes).
bool SubsystemSelected(const std::vector<std::string>& subsystems, std::string_view name);

struct CollectOptions {
  // One master connection per node carries all of its probes (SSHSession),
  // its control socket in a private directory that lives as long as Collect.
  bool Multiplex = false;
};

// Probes every node in parallel and returns what was found. Never fails:
// trouble on a node shows in that node's sections. Two nodes with the same
// Host leave one entry, of the task that finished last. With Multiplex, every
// master has ended and the control directory is gone when Collect returns.
ClusterData Collect(const platform::Deadline& ctx, const std::vector<Node>& nodes,
                    const std::vector<std::string>& subsystems, bool verbose,
                    const CollectOptions& options = {});

// The work of one task: the selected probes of `node`, one after another in
// the order RQLite, Olric, IPFS, DNS (nameservers only), WireGuard, System,
// each one call of `ssh`.
NodeData collectNode(const platform::Deadline& ctx, const Node& node,
                     const std::vector<std::string>& subsystems, bool verbose,
                     const SSHCall& ssh = RunSSH);

}  // namespace inspector
