#pragma once
// The node inventory: one `Node` per line of the operator's inventory file,
// read by LoadNodes, narrowed to one environment by FilterByEnv, to the
// operator's choice of hosts by FilterByHosts and to one shard of the
// environment by FilterByShard. The
// returned list belongs to the caller; nodes are plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/result.h"

namespace inspector {

struct Node {
  std::string Environment;  // compared byte for byte with --env
  std::string User;         // before the last "@" of the user@host field
  std::string Host;         // after it; the node's key in ClusterData
  std::string Password;     // used only when SSHKey is empty
  std::string Role;         // free-form; see IsNameserver
  std::string SSHKey;       // private key path; non-empty means key login
  std::size_t Line = 0;     // the inventory line it came from (1-based); 0 when made otherwise
  // Whether the node is a nameserver as the expectations file declares it
  // for its role; none: the role's prefix decides (IsNameserver).
  std::optional<bool> Nameserver = std::nullopt;

  // Display name and login target: "user@host".
  std::string Name() const { return User + "@" + Host; }
  // Nameserver when declared; else true when Role begins with "nameserver"
  // (case-sensitive).
  bool IsNameserver() const {
    return Nameserver ? *Nameserver : std::string_view(Role).starts_with("nameserver");
  }
};

// Lines longest allowed in the inventory, in bytes before the line feed.
inline constexpr std::size_t kMaxInventoryLine = 65535;

// Reads the inventory at `path`: "env|user@host|password|role[|keypath]" per
// line, blank lines and lines starting with "#" (after trimming) skipped, a
// UTF-8 byte-order mark at the start of the file too.
// Errors: "open config: ...", "line N: expected at least 4 pipe-delimited
// fields, got K", "line N: expected user@host format, got \"...\"",
// "line N: expected no control characters in field K, got \"...\"" (for a
// C0 control other than tab; the password field is named, not shown),
// "reading config: ...". No partial list is returned with an error.
platform::Result<std::vector<Node>> LoadNodes(const std::string& path);

// The nodes whose Environment equals `env` exactly, in inventory order.
std::vector<Node> FilterByEnv(const std::vector<Node>& nodes, std::string_view env);

// Warnings about an inventory that loaded: every later line naming a host
// an earlier line of `nodes` names ("lines 2 and 5 of PATH both name host
// H: ..."), and, when some node has a password while the file at `path` is
// readable by group or others, one that says so. One line each, without
// the "warning: " prefix, in line order.
std::vector<std::string> InventoryWarnings(const std::string& path, const std::vector<Node>& nodes);

// Where the inventory is looked for when no --config is given and the
// default `path` does not exist: $XDG_CONFIG_HOME/velmo/remote-nodes.conf
// (else ~/.config/velmo/remote-nodes.conf), then
// /etc/velmo/remote-nodes.conf.
std::vector<std::string> FallbackInventoryPaths();

// The places of the user's and the system's file `rel` (e.g.
// "velmo/remote-nodes.conf"), in the order they are looked for:
// $XDG_CONFIG_HOME/REL when XDG_CONFIG_HOME is absolute, else
// ~/.config/REL when HOME is, then /etc/REL.
std::vector<std::string> ConfigSearchPaths(std::string_view rel);

// The nodes that match a pattern of `hosts` (every node when `hosts` is
// empty) and no pattern of `exclude`, in inventory order. A node matches a
// shell glob (fnmatch, no flags) when its Host or its Name() does.
std::vector<Node> FilterByHosts(const std::vector<Node>& nodes,
                                const std::vector<std::string>& hosts,
                                const std::vector<std::string>& exclude);

// ---- shards (--shard K/N) ----

// The hash that places a node in its shard: 64-bit FNV-1a (offset basis
// 14695981039346656037, prime 1099511628211) of the bytes of `text`, its
// user@host as the inventory spells it. The same on every platform and in
// every run: "ubuntu@192.0.2.11" hashes to 0xd3c4f1c6905db51c.
std::uint64_t NodeHash(std::string_view text);

// One shard of N: the nodes whose NodeHash(Name()) modulo Count is Index.
struct Shard {
  std::uint64_t Index = 0;
  std::uint64_t Count = 1;
  bool Holds(const Node& node) const { return NodeHash(node.Name()) % Count == Index; }
};

// The largest N of --shard K/N.
inline constexpr std::uint64_t kMaxShards = 1000000;

// "K/N" in plain decimal (no sign, no leading zero but "0"), 0 <= K < N <=
// kMaxShards; nullopt for any other text.
std::optional<Shard> ParseShard(std::string_view text);

// The nodes of `nodes` in `shard`, in inventory order. For any N, every
// node is in exactly one of the shards 0/N to N-1/N.
std::vector<Node> FilterByShard(const std::vector<Node>& nodes, const Shard& shard);

}  // namespace inspector
