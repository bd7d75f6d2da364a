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
// in the peers listed (times the log of the nodes), read from the records'
// peers (WireGuardData::Peers), those of large reports on a few threads of
// their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/checks/rqlite.h"
#include "pkg/inspector/collector/records.h"

namespace checks {

// Registers every checker of this module as one run only under
// --all-checks, with its per-node checks; called once at start-up.
void RegisterNodeCheckers();

std::vector<inspector::CheckResult> CheckSSHReach(const inspector::ClusterData& data);
std::vector<inspector::CheckResult> CheckOlric(const inspector::ClusterData& data);
std::vector<inspector::CheckResult> CheckIPFS(const inspector::ClusterData& data);
std::vector<inspector::CheckResult> CheckDNS(const inspector::ClusterData& data);
std::vector<inspector::CheckResult> CheckWireGuard(const inspector::ClusterData& data);
// The units by role (the role's declared units, if any), memory and disk
// by the expectations' levels, boot time.
std::vector<inspector::CheckResult> CheckHost(const inspector::ClusterData& data,
                                              const inspector::Expectations& expect);
std::vector<inspector::CheckResult> CheckHost(const inspector::ClusterData& data);

// ---- thresholds, each with its reason ----

// WireGuard's own timers, the same in the kernel and in wireguard-go. The
// initiator of a session renews it on the first packet it sends past
// REKEY_AFTER_TIME; on a packet it receives past REJECT_AFTER_TIME -
// KEEPALIVE_TIMEOUT - REKEY_TIMEOUT (165 s); and a node whose session is
// past REJECT_AFTER_TIME starts a handshake itself on the next packet it
// sends. An initiation not answered is resent after REKEY_TIMEOUT plus up
// to 334 ms of jitter.
inline constexpr std::int64_t kWgRekeyAfterSeconds = 120;   // REKEY_AFTER_TIME
inline constexpr std::int64_t kWgRejectAfterSeconds = 180;  // REJECT_AFTER_TIME
inline constexpr std::int64_t kWgRekeyTimeoutSeconds = 5;   // REKEY_TIMEOUT
// So on an idle link a peer with a persistent keepalive of K seconds
// sends a packet at least every K seconds and renews by REKEY_AFTER_TIME +
// K (its side began the session) or 165 s + K (the other side did), and by
// REJECT_AFTER_TIME + K in any case; one lost initiation adds
// REKEY_TIMEOUT and the jitter with the round trip (1 s). Up to that age a
// peer kept alive passes; past it, a renewal is late (warn); past 300 s, or
// past the healthy age where that is later, the link is down (fail).
inline constexpr std::int64_t kHandshakeRetrySeconds = kWgRekeyTimeoutSeconds + 1;
inline constexpr std::int64_t kHandshakeStaleSeconds = 300;

// Used over total of `free -m`, which shows no "available" column in the
// probe's three fields: past 90 % little is left for the page cache, past
// 95 % the kernel starts reclaiming hard and the OOM killer is near.
// Use% of `df` for /: past 80 % an RQLite snapshot or an IPFS pin can fill
// the rest; past 90 % writes are at risk. Use% leaves the blocks reserved
// for root out of the total, so it runs ahead of used over size. These are
// inspector::Thresholds' defaults (memory_percent, disk_percent).
// A check that gives one result per element of a list (WireGuard peers,
// missing pairs) gives at most kMaxResultsPerList per node, as the RQLite
// checks do, then one that counts the rest.

// ---- what the WireGuard checks read of wg0's peers ----

// True when the IPv4 address `ip` lies in `cidr` ("10.0.0.2/32", or an
// address alone).
bool cidrContains(std::string_view cidr, std::string_view ip);

// Every check of this module, in the order its checkers run: the
// documentation's list, held to the checks by a test.
const std::vector<CheckInfo>& NodeCatalogue();

}  // namespace checks
