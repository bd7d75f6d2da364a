#pragma once
// The records of one run's collection: a section record per subsystem,
// NodeData for one node and ClusterData for the run, plus the subsystem names
// and the selection rule that collection and the checks share. Collection
// writes these records; the checker, the checks and the reports only read them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/inspector/config/config.h"

namespace inspector {

// ---- subsystem names, as --subsystem and the check results spell them ----

inline constexpr std::string_view kSubsystemAll = "all";  // selects every subsystem
inline constexpr std::string_view kSubsystemRQLite = "rqlite";
inline constexpr std::string_view kSubsystemOlric = "olric";
inline constexpr std::string_view kSubsystemIPFS = "ipfs";
inline constexpr std::string_view kSubsystemDNS = "dns";
inline constexpr std::string_view kSubsystemWireGuard = "wireguard";
inline constexpr std::string_view kSubsystemWG = "wg";  // short name for wireguard
inline constexpr std::string_view kSubsystemSystem = "system";
inline constexpr std::string_view kSubsystemNetwork = "network";  // selectable, collects nothing

// Every name --subsystem knows, in the order the usage lists them.
inline constexpr std::string_view kKnownSubsystems[] = {
    kSubsystemRQLite,    kSubsystemOlric,  kSubsystemIPFS,    kSubsystemDNS, kSubsystemWG,
    kSubsystemWireGuard, kSubsystemSystem, kSubsystemNetwork, kSubsystemAll};

// The selection rule: `name` is selected when `subsystems` is empty or holds
// `name` or "all" (exact bytes).
bool SubsystemSelected(const std::vector<std::string>& subsystems, std::string_view name);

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
  // Whether the status carried "voter" at all: servers before 7.14.2 leave
  // it out, and Voter then reads false for a node that may well vote.
  bool VoterReported = false;
  std::int64_t DBSize = 0;
  std::string DBSizeFriendly;
  std::uint64_t DBAppliedIndex = 0;
  std::uint64_t FsmIndex = 0;
  // Whole seconds from node.start_time to node.current_time, both by the
  // node's own clock; none when either is missing or not a time.
  std::optional<std::int64_t> SecondsSinceStart;
  // store.snapshot_threshold: entries past the last snapshot at which the
  // node takes the next one; 0 when not reported.
  std::uint64_t SnapshotThreshold = 0;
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
  // Why the status request failed, in curl's words ("curl: (7) Failed to
  // connect ..."), or what its exit status means; given only by a node's
  // one call, and empty when the request succeeded.
  std::string StatusError;
  std::optional<RQLiteStatus> Status;
  std::optional<RQLiteNodes> Nodes;
  std::optional<RQLiteReadyz> Readyz;
};

// ---- service sections (judged only under --all-checks) ----

// Whether `state`, what `systemctl is-active` printed for a unit, is a
// running unit's: "active" or "reloading", the states it answers with
// status 0. Every unit check reads states by this one rule.
bool UnitRunning(std::string_view state);

// Where a unit must run: the node software, its IPFS pair, Olric and the
// HTTPS front (caddy) make up every node; CoreDNS serves the cluster's
// names from the nameservers only; the anonymity relay and client are run
// by choice.
enum class UnitNeed : std::uint8_t { kEveryNode, kNameserver, kOptional };

struct HostUnit {
  std::string_view name;
  UnitNeed need;
  // The subsystem whose own probe asks for the unit too, and whose check
  // then judges it in place of system.services; empty for none.
  std::string_view probe;
};

// The one table of units: those the host probe asks systemctl about, in
// the order of its command, with where each must run.
inline constexpr HostUnit kHostUnits[] = {
    {"zelnar-node", UnitNeed::kEveryNode, {}},
    {"zelnar-ipfs", UnitNeed::kEveryNode, kSubsystemIPFS},
    {"zelnar-ipfs-cluster", UnitNeed::kEveryNode, kSubsystemIPFS},
    {"zelnar-olric", UnitNeed::kEveryNode, kSubsystemOlric},
    {"zelnar-anyone-relay", UnitNeed::kOptional, {}},
    {"zelnar-anyone-client", UnitNeed::kOptional, {}},
    {"coredns", UnitNeed::kNameserver, kSubsystemDNS},
    {"caddy", UnitNeed::kEveryNode, {}},
};

// Each ...Active is true when the probe's call succeeded and printed a
// running state (UnitRunning) for its unit; the ...State beside it is what
// was printed, trimmed.
struct OlricData {
  bool ServiceActive = false;
  std::string HealthRaw;  // never written
  std::string ServiceState;
};

struct IPFSData {
  bool DaemonActive = false;
  bool ClusterActive = false;
  std::string SwarmPeersRaw;  // never written
  std::string ClusterIDRaw;   // never written
  std::string DaemonState;
  std::string ClusterState;
};

struct DNSData {
  bool CoreDNSActive = false;
  std::string CoreDNSState;
};

// A peer of wg0 as `wg show wg0` lists it.
struct WireGuardPeer {
  std::string PublicKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
  std::optional<std::int64_t> HandshakeAge;  // seconds; absent: no handshake yet
  std::optional<std::int64_t> Keepalive;     // seconds; absent: off
  // wg printed "System clock wound backward" for the latest handshake: it
  // lies ahead of the node's clock, its age is unknown.
  bool HandshakeAhead = false;
};

// InterfaceUp only when the probe succeeded and its first line, WgIP, is
// an IPv4 address; Printed when it succeeded and printed anything. Peers
// are the report's when the interface is up and the report reads
// (parseWgShow), and none otherwise: what the checks and gauges read.
struct WireGuardData {
  bool InterfaceUp = false;
  bool Printed = false;
  std::string WgIP;
  std::optional<std::vector<WireGuardPeer>> Peers{};
};

// The Mem: line of `free -m` as the host probe prints it ("total,used,free"):
// read only when it has three fields, total and used whole numbers with
// total above 0 and used at most total.
struct HostMemory {
  std::int64_t TotalMiB = 0;
  std::int64_t UsedMiB = 0;
};

// The line of `df -h /` as the host probe prints it ("size,used,avail,Use%"):
// read only when it has four fields (a decimal comma in a size adds some),
// the last a whole number of at most 100 followed by '%'. The sizes are
// df's words, trimmed.
struct HostDisk {
  std::string Size;
  std::string Used;
  std::string Available;
  std::int64_t UsedPercent = 0;
};

// Each field from the probe's last line of its kind; none (empty) when
// that line was missing or could not be read.
struct SystemData {
  std::unordered_map<std::string, std::string> Services;  // unit -> state text
  std::optional<HostMemory> Memory;
  std::optional<HostDisk> Disk;
  std::string Boot;  // what `uptime -s` printed, trimmed; empty for "unknown"
};

struct NetworkData {};

// ---- per node and per run ----

// A probe whose SSH connection failed: ssh gave up (status 255), could not be
// started, was stopped by the deadline, or (a node's one call) sshpass
// refused the password. The node was never reached by it.
struct ConnectionFailure {
  std::string Probe;   // the subsystem name of the probe, "rqlite"
  std::string Reason;  // ssh's last non-empty standard-error line, or the runner's error
  std::string Stderr;  // the call's whole standard error (its last 64 KiB), trimmed
};

// Why a probe's answer is not whole although its node was reached.
enum class ProbeCut : std::uint8_t {
  kDeadline,     // the deadline ended its call
  kOutputBound,  // its output passed the output bound
  kInterrupted,  // a stop (SIGINT and the like) ended its call
  kNoCommand,    // the login shell ran none of the commands
  kProbeLimit,   // its own time limit on the node (IncompleteProbe::Limit) ended it
};

// A probe that did not complete: its answer was cut (Cut), or it was not
// run because a probe before it on the node was cut (NotRun; CutProbe and
// Cut are then that probe's). Its section is the zero record, which no
// check may read as a service's state: every check of the probe fails with
// Message() for the probe cut, and skips with it for one not run.
struct IncompleteProbe {
  std::string Probe;     // the subsystem name of the probe, "rqlite"
  std::string CutProbe;  // the probe whose answer was cut: Probe itself unless NotRun
  ProbeCut Cut = ProbeCut::kDeadline;
  bool NotRun = false;
  std::chrono::seconds Limit{0};  // the probe's own time limit, for kProbeLimit

  // "RQLite probe did not answer within the deadline", "host probe output
  // exceeds 16 MiB", "Olric probe interrupted", "IPFS probe: the login shell
  // did not run the commands", "RQLite API did not answer within 10 s",
  // "IPFS probe did not answer within 10 s"; for a probe not run, "not run: "
  // and that.
  std::string Message() const;
};

// The name a probe has in messages: "RQLite", "Olric", "IPFS", "CoreDNS",
// "WireGuard", "host" (the subsystem name itself for any other).
std::string_view ProbeDisplayName(std::string_view subsystem);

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
  std::optional<NetworkData> Network;                 // never written
  std::vector<std::string> Errors;                    // never written
  std::vector<ConnectionFailure> ConnectionFailures;  // in probe order
  // Whether some call to the node got past ssh's connection (absent when no
  // call was made): not when every call ended with ssh's own status 255,
  // failed to start, met the deadline before any answer, or (password
  // logins) ended with sshpass's wrong-password status 5 and no output.
  std::optional<bool> Reached;
  std::string UnreachedReason;  // why not, when Reached is false: ssh's words or the runner's
  // The probes that did not complete, in probe order: those cut by their
  // own time limit (the later ones still ran), and at most one cut
  // otherwise, the ones after it not run.
  std::vector<IncompleteProbe> Incomplete;

  // The entry of `subsystem`'s probe in Incomplete, or null when it
  // completed (or did not run for want of selection).
  const IncompleteProbe* IncompleteSection(std::string_view subsystem) const;

  // Whether a stop (SIGINT) ended one of the node's calls (SSHResult's
  // Interrupted): its record holds only what came before.
  bool Interrupted = false;
};

// The part of the environment a run inspects, when the operator chose hosts.
struct NodeSelection {
  std::size_t Selected = 0;     // nodes of the environment inspected
  std::size_t Environment = 0;  // nodes of the environment in the inventory
  bool Partial() const { return Selected < Environment; }
};

struct ClusterData {
  std::unordered_map<std::string, NodeData> Nodes;  // keyed by Node::Host
  std::chrono::nanoseconds Duration{0};             // wall time of the whole collection
  // Set only when hosts were selected: checks that compare with the cluster
  // size then count the whole environment, not the nodes collected.
  std::optional<NodeSelection> Selection;
  // True when memory ran out while a node was probed: that node's record is
  // missing, so the run cannot be judged.
  bool OutOfMemory = false;
};

// The nodes of `data` in inventory order (Node::Line, then host for nodes
// made without a line): the order in which checks report them, so that two
// runs over the same cluster list their results alike.
std::vector<const NodeData*> InventoryOrder(const ClusterData& data);

}  // namespace inspector
