#pragma once
// The whole-node checkers, run only under --all-checks: SSH reach, Olric,
// IPFS, CoreDNS, WireGuard (per node and across nodes) and the host (units
// by role, memory, root file system, boot time). Pure functions over the
// finished ClusterData; each judges only what the probes collected and
// skips, never fails, on a value that is empty or malformed. A probe that
// did not complete (NodeData::Incomplete) gives each of its checks one
// result per node by inspector::IncompleteResult instead. A unit runs when
// is-active printed "active" or "reloading" (inspector::UnitRunning). The
// returned lists belong to the caller. The WireGuard checks cost time linear
// in the peers listed (times the log of the nodes), and read large `wg show`
// reports on a few threads of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/checks/rqlite.h"
#include "pkg/inspector/collector/records.h"

namespace checks {

// Registers every checker of this module as an extra checker; called once
// at start-up.
void RegisterNodeCheckers();

std::vector<inspector::CheckResult> CheckSSHReach(const inspector::ClusterData& data);
std::vector<inspector::CheckResult> CheckOlric(const inspector::ClusterData& data);
std::vector<inspector::CheckResult> CheckIPFS(const inspector::ClusterData& data);
std::vector<inspector::CheckResult> CheckDNS(const inspector::ClusterData& data);
std::vector<inspector::CheckResult> CheckWireGuard(const inspector::ClusterData& data);
std::vector<inspector::CheckResult> CheckHost(const inspector::ClusterData& data);

// ---- thresholds, each with its reason ----

// A WireGuard session is renewed every 2 minutes and dropped after 3
// without a handshake, so a peer kept alive is fresh within 180 s; past
// 300 s it has missed two renewals.
inline constexpr std::int64_t kHandshakeFreshSeconds = 180;
inline constexpr std::int64_t kHandshakeStaleSeconds = 300;
// Used over total of `free -m`, which shows no "available" column in the
// probe's three fields: past 90 % little is left for the page cache, past
// 95 % the kernel starts reclaiming hard and the OOM killer is near.
inline constexpr int kMemoryWarnPercent = 90;
inline constexpr int kMemoryFailPercent = 95;
// Use% of `df` for /: past 80 % an RQLite snapshot or an IPFS pin can fill
// the rest; past 90 % writes are at risk. Use% leaves the blocks reserved
// for root out of the total, so it runs ahead of used over size.
inline constexpr int kDiskWarnPercent = 80;
inline constexpr int kDiskFailPercent = 90;
// A check that gives one result per element of a list (WireGuard peers,
// missing pairs) gives at most kMaxResultsPerList per node, as the RQLite
// checks do, then one that counts the rest.

// ---- what the WireGuard checks read from `wg show wg0` ----

struct WireGuardPeer {
  std::string PublicKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
  std::optional<std::int64_t> HandshakeAge;  // seconds; absent: no handshake yet
  std::optional<std::int64_t> Keepalive;     // seconds; absent: off
};

// The peers of a `wg show` report (lines before its "interface:" line are
// ignored); nullopt when there is no interface line or a peer's line
// cannot be read.
std::optional<std::vector<WireGuardPeer>> parseWgShow(std::string_view text);

// A `wg show` duration ("1 minute, 5 seconds", "Now") in seconds.
std::optional<std::int64_t> parseWgDuration(std::string_view text);

// True when the IPv4 address `ip` lies in `cidr` ("10.0.0.2/32", or an
// address alone).
bool cidrContains(std::string_view cidr, std::string_view ip);

// Every check of this module, in the order its checkers run: the
// documentation's list, held to the checks by a test.
const std::vector<CheckInfo>& NodeCatalogue();

}  // namespace checks
