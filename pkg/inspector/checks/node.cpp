#include "pkg/inspector/checks/node.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/parallel.h"
#include "pkg/platform/quote.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"

namespace checks {

using inspector::CheckResult;
using inspector::ClusterData;
using inspector::NodeData;
using inspector::Severity;

namespace {

using Constructor = CheckResult (*)(std::string, std::string, std::string, std::string, std::string,
                                    Severity);

// One check: what every result of it carries.
struct Check {
  std::string_view id;
  std::string_view name;
  std::string_view subsystem;
  Severity severity;
};

constexpr Check kReach{"ssh.reachable", "Node reachable over SSH", inspector::kSubsystemSSH,
                       Severity::Critical};
constexpr Check kOlricActive{"olric.active", "Olric service active", inspector::kSubsystemOlric,
                             Severity::High};
constexpr Check kIPFSActive{"ipfs.active", "IPFS daemon and cluster active",
                            inspector::kSubsystemIPFS, Severity::High};
constexpr Check kCoreDNSActive{"dns.coredns_active", "CoreDNS active on nameserver",
                               inspector::kSubsystemDNS, Severity::High};
constexpr Check kWgInterface{"wireguard.interface", "WireGuard interface up",
                             inspector::kSubsystemWireGuard, Severity::Critical};
constexpr Check kWgPeerCount{"wireguard.peer_count", "WireGuard peer count matches cluster",
                             inspector::kSubsystemWireGuard, Severity::High};
constexpr Check kWgHandshake{"wireguard.handshake", "WireGuard peer handshake recent",
                             inspector::kSubsystemWireGuard, Severity::High};
constexpr Check kWgMesh{"wireguard.mesh", "WireGuard peers cover every node",
                        inspector::kSubsystemWireGuard, Severity::High};
constexpr Check kUnits{"system.services", "Host services running for the node's role",
                       inspector::kSubsystemSystem, Severity::High};
constexpr Check kMemory{"system.memory", "Memory use below limits", inspector::kSubsystemSystem,
                        Severity::High};
constexpr Check kDisk{"system.disk", "Root file system use below limits",
                      inspector::kSubsystemSystem, Severity::High};
constexpr Check kBoot{"system.uptime", "Boot time reported", inspector::kSubsystemSystem,
                      Severity::Low};

CheckResult make(Constructor status, const Check& check, std::string node, std::string msg) {
  return status(std::string(check.id), std::string(check.name), std::string(check.subsystem),
                std::move(node), std::move(msg), check.severity);
}

// What `check` gives about `node` when its probe (the check's subsystem)
// did not complete, or nullopt when it did.
std::optional<CheckResult> incomplete(const NodeData& node, const Check& check) {
  return inspector::IncompleteResult(node, check.subsystem, std::string(check.id),
                                     std::string(check.name), std::string(check.subsystem),
                                     check.severity);
}

// Appends the results of one check that gives one result per element,
// `count` of them, `build(i)` making the i-th: up to kMaxResultsPerList as
// they are, then one more (status and severity of the first left out) that
// counts the rest and names the first few. Only the results shown or named
// are built, so a list of a hundred thousand costs no more than one of 67.
template <typename Build>
void appendBounded(std::vector<CheckResult>& out, std::size_t count, const Build& build,
                   std::string_view what) {
  const std::size_t listed = std::min(count, kMaxResultsPerList);
  for (std::size_t i = 0; i < listed; ++i) out.push_back(build(i));
  if (count <= kMaxResultsPerList) return;
  const std::size_t named_end = std::min(count, kMaxResultsPerList + kNamedBeyondLimit);
  CheckResult rest = build(kMaxResultsPerList);
  std::vector<std::string> named = {rest.Message};
  for (std::size_t i = kMaxResultsPerList + 1; i < named_end; ++i)
    named.push_back(build(i).Message);
  rest.Message = fmt::format("and {} more {}: {}, ...", count - kMaxResultsPerList, what,
                             fmt::join(named, "; "));
  rest.Element = std::string(kMoreElements);
  out.push_back(std::move(rest));
}

// ---- the unit checks ----

std::vector<CheckResult> unitCheck(const ClusterData& data, const Check& check,
                                   bool (*active)(const NodeData&), bool (*has)(const NodeData&),
                                   std::string (*down)(const NodeData&),
                                   std::string (*up)(const NodeData&)) {
  std::vector<CheckResult> out;
  for (const NodeData* node : inspector::InventoryOrder(data)) {
    if (!has(*node)) continue;
    if (std::optional<CheckResult> cut = incomplete(*node, check)) {
      out.push_back(std::move(*cut));
      continue;
    }
    out.push_back(active(*node) ? make(inspector::Pass, check, node->Node.Name(), up(*node))
                                : make(inspector::Fail, check, node->Node.Name(), down(*node)));
  }
  return out;
}

// "UNIT active", or the running state when it is not plainly active.
std::string unitUp(std::string_view unit, std::string_view state) {
  return fmt::format("{} {}", unit, state == "reloading" ? state : "active");
}

// The state the host probe saw for `unit`, if it ran.
std::optional<std::string> unitState(const NodeData& node, std::string_view unit) {
  if (!node.System) return std::nullopt;
  const auto it = node.System->Services.find(std::string(unit));
  if (it == node.System->Services.end()) return std::nullopt;
  return it->second;
}

// "UNIT STATE" as the host probe saw it, else "UNIT not active".
std::string unitDown(const NodeData& node, std::string_view unit) {
  const std::optional<std::string> state = unitState(node, unit);
  return state ? fmt::format("{} {}", unit, *state) : fmt::format("{} not active", unit);
}

std::string ipfsDown(const NodeData& node) {
  std::vector<std::string> down;
  for (std::string_view unit : {"zelnar-ipfs", "zelnar-ipfs-cluster"}) {
    const std::optional<std::string> state = unitState(node, unit);
    if (state && !inspector::UnitRunning(*state))
      down.push_back(fmt::format("{} {}", unit, *state));
  }
  if (down.empty()) return "zelnar-ipfs or zelnar-ipfs-cluster not active";
  return fmt::format("{}", fmt::join(down, ", "));
}

// ---- the host's units by role ----

// True when another checker of this run judges `unit` on `node`, from its
// own probe (inspector::HostUnit::probe).
bool judgedElsewhere(const NodeData& node, std::string_view unit) {
  for (const inspector::HostUnit& known : inspector::kHostUnits) {
    if (known.name != unit) continue;
    if (known.probe == inspector::kSubsystemOlric) return node.Olric.has_value();
    if (known.probe == inspector::kSubsystemIPFS) return node.IPFS.has_value();
    if (known.probe == inspector::kSubsystemDNS) return node.DNS.has_value();
  }
  return false;
}

// The units of the built-in set, or those the node's role declares.
CheckResult unitsOf(const NodeData& node, const inspector::RoleExpectation* role) {
  const std::string name = node.Node.Name();
  const auto& services = node.System->Services;
  if (services.empty())
    return make(inspector::Skip, kUnits, name, "the host probe gave no unit states");
  std::vector<std::string> down, up, reloading;
  std::vector<std::string_view> needed;
  if (role != nullptr && role->Units) {
    needed.assign(role->Units->begin(), role->Units->end());
  } else {
    // Those of every node, then a nameserver's.
    for (const inspector::UnitNeed need :
         {inspector::UnitNeed::kEveryNode, inspector::UnitNeed::kNameserver}) {
      if (need == inspector::UnitNeed::kNameserver && !node.Node.IsNameserver()) continue;
      for (const inspector::HostUnit& unit : inspector::kHostUnits) {
        if (unit.need == need) needed.push_back(unit.name);
      }
    }
  }
  for (const std::string_view unit : needed) {
    if (judgedElsewhere(node, unit)) continue;
    const auto it = services.find(std::string(unit));
    const std::string state = it == services.end() ? "not reported" : it->second;
    if (state == "active") {
      up.emplace_back(unit);
    } else if (inspector::UnitRunning(state)) {
      reloading.emplace_back(unit);
    } else {
      down.push_back(fmt::format("{} {}", unit, state));
    }
  }
  if (!down.empty())
    return make(inspector::Fail, kUnits, name, fmt::format("{}", fmt::join(down, ", ")));
  std::vector<std::string> running;
  if (!up.empty()) running.push_back(fmt::format("active: {}", fmt::join(up, ", ")));
  if (!reloading.empty())
    running.push_back(fmt::format("reloading: {}", fmt::join(reloading, ", ")));
  return make(inspector::Pass, kUnits, name,
              running.empty() ? std::string("every unit judged by its own check")
                              : fmt::format("{}", fmt::join(running, "; ")));
}

CheckResult memoryOf(const NodeData& node, const inspector::Levels& levels) {
  const std::string name = node.Node.Name();
  const std::optional<inspector::HostMemory>& memory = node.System->Memory;
  if (!memory) return make(inspector::Skip, kMemory, name, "no usable Mem: line from free -m");
  const std::int64_t used = memory->UsedMiB, total = memory->TotalMiB;
  const int percent = static_cast<int>(used * 100 / total);
  const std::string msg = fmt::format("used {} of {} MiB ({}%)", used, total, percent);
  const auto used_percent = static_cast<std::uint64_t>(percent);
  if (used_percent > levels.fail) return make(inspector::Fail, kMemory, name, msg);
  if (used_percent > levels.warn) return make(inspector::Warn, kMemory, name, msg);
  return make(inspector::Pass, kMemory, name, msg);
}

CheckResult diskOf(const NodeData& node, const inspector::Levels& levels) {
  const std::string name = node.Node.Name();
  const std::optional<inspector::HostDisk>& disk = node.System->Disk;
  if (!disk) return make(inspector::Skip, kDisk, name, "no usable line from df -h /");
  const std::string msg = fmt::format("{}% used ({} of {}, {} free)", disk->UsedPercent, disk->Used,
                                      disk->Size, disk->Available);
  const auto used_percent = static_cast<std::uint64_t>(disk->UsedPercent);
  if (used_percent > levels.fail) return make(inspector::Fail, kDisk, name, msg);
  if (used_percent > levels.warn) return make(inspector::Warn, kDisk, name, msg);
  return make(inspector::Pass, kDisk, name, msg);
}

CheckResult bootOf(const NodeData& node) {
  const std::string name = node.Node.Name();
  const std::string& boot = node.System->Boot;
  if (boot.empty()) return make(inspector::Skip, kBoot, name, "uptime -s gave nothing");
  return make(inspector::Pass, kBoot, name, fmt::format("booted {}", boot));
}

// ---- WireGuard ----

// An address that no range covers: what a node's unreadable wg0 address
// is filed under.
constexpr std::uint64_t kNoAddress = std::uint64_t{1} << 32;

// Dotted-decimal IPv4 ("10.0.0.2", each octet as ParseNonNegative reads it) as a
// number.
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view octet = text.substr(0, dot);
    const std::optional<std::int64_t> n = platform::ParseNonNegative(octet);
    if (!n || *n > 255 || octet.empty()) return std::nullopt;
    value = (value << 8) | static_cast<std::uint32_t>(*n);
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts != 4) return std::nullopt;
  return value;
}

// The addresses a CIDR ("10.0.0.0/24", or an address alone) covers, first
// and last included; nullopt when it is no IPv4 CIDR.
struct AddressRange {
  std::uint64_t first;
  std::uint64_t last;
};

std::optional<AddressRange> cidrRange(std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  int bits = 32;
  if (slash != std::string_view::npos) {
    const std::optional<std::int64_t> n = platform::ParseNonNegative(cidr.substr(slash + 1));
    if (!n || *n > 32) return std::nullopt;
    bits = static_cast<int>(*n);
  }
  const std::optional<std::uint32_t> net = parseIPv4(cidr.substr(0, slash));
  if (!net) return std::nullopt;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return AddressRange{*net & mask, (*net & mask) | ~mask};
}

// A peer of a node's record, in views of the record's strings; its allowed
// IPs are [ips_begin, ips_end) of the node's list.
struct PeerView {
  std::string_view PublicKey;
  std::string_view Endpoint;
  std::size_t ips_begin = 0;
  std::size_t ips_end = 0;
  std::optional<std::int64_t> HandshakeAge;
  std::optional<std::int64_t> Keepalive;
  bool HandshakeAhead = false;
};

struct ShowView {
  std::vector<PeerView> peers;
  std::vector<std::string_view> allowed_ips;  // every peer's, peer after peer
  // Filled by readReport: what each of allowed_ips covers, and all they
  // cover as disjoint ranges in ascending order.
  std::vector<std::optional<AddressRange>> ranges;
  std::vector<AddressRange> covered;
};

// The peers of a record as views of its strings.
ShowView viewPeers(const std::vector<inspector::WireGuardPeer>& peers) {
  ShowView show;
  show.peers.reserve(peers.size());
  for (const inspector::WireGuardPeer& p : peers) {
    const std::size_t begin = show.allowed_ips.size();
    show.allowed_ips.insert(show.allowed_ips.end(), p.AllowedIPs.begin(), p.AllowedIPs.end());
    show.peers.push_back({p.PublicKey, p.Endpoint, begin, show.allowed_ips.size(), p.HandshakeAge,
                          p.Keepalive, p.HandshakeAhead});
  }
  return show;
}

// The peers of a record, with the ranges their allowed IPs cover.
std::optional<ShowView> readReport(const std::vector<inspector::WireGuardPeer>& peers) {
  std::optional<ShowView> show = viewPeers(peers);
  show->ranges.reserve(show->allowed_ips.size());
  for (std::string_view cidr : show->allowed_ips) {
    show->ranges.push_back(cidrRange(cidr));
    if (show->ranges.back()) show->covered.push_back(*show->ranges.back());
  }
  std::vector<AddressRange>& covered = show->covered;
  std::sort(covered.begin(), covered.end(),
            [](const AddressRange& x, const AddressRange& y) { return x.first < y.first; });
  std::size_t merged = 0;
  for (const AddressRange& range : covered) {
    if (merged > 0 && range.first <= covered[merged - 1].last + 1) {
      covered[merged - 1].last = std::max(covered[merged - 1].last, range.last);
    } else {
      covered[merged++] = range;
    }
  }
  covered.resize(merged);
  return show;
}

// The peers of `nodes` with wg0 up, read on up to kScanThreads threads
// (the caller's among them) when they list many peers: reading is most of
// what the WireGuard checks cost, and each node's is read on its own. A
// thread that cannot be had leaves its share to the others.
constexpr std::size_t kScanThreads = 8;
constexpr std::size_t kScanPeersPerThread = std::size_t{1} << 15;

std::vector<std::optional<ShowView>> scanReports(const std::vector<const NodeData*>& nodes) {
  std::vector<std::optional<ShowView>> shows(nodes.size());
  std::size_t listed = 0;
  for (const NodeData* node : nodes) {
    const std::optional<inspector::WireGuardData>& wg = node->WireGuard;
    if (wg && wg->InterfaceUp && wg->Peers) listed += wg->Peers->size();
  }
  std::atomic<bool> out_of_memory{false};
  platform::ForEachShared(nodes.size(), std::min(kScanThreads, listed / kScanPeersPerThread + 1),
                          [&](std::size_t i) {
                            const std::optional<inspector::WireGuardData>& wg = nodes[i]->WireGuard;
                            if (out_of_memory || !wg || !wg->InterfaceUp || !wg->Peers) return;
                            try {
                              shows[i] = readReport(*wg->Peers);
                            } catch (const std::bad_alloc&) {
                              out_of_memory = true;
                            }
                          });
  if (out_of_memory) throw std::bad_alloc();
  return shows;
}

// Entries ordered by address, each with its rank in another order: which
// entries lie in a range of addresses, and the one of lowest rank among
// any span of them in constant time (a table of the lowest in each span
// of 2^k), so that no look-up visits the entries it passes over.
class RankedAddresses {
 public:
  struct Entry {
    std::uint64_t address;
    std::size_t rank;
  };

  explicit RankedAddresses(std::vector<Entry> entries) : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.address != b.address ? a.address < b.address : a.rank < b.rank;
    });
    const std::size_t n = entries_.size();
    std::vector<std::size_t> level(n);
    for (std::size_t i = 0; i < n; ++i) level[i] = i;
    lowest_.push_back(std::move(level));
    for (std::size_t width = 2; width <= n; width *= 2) {
      const std::vector<std::size_t>& below = lowest_.back();
      std::vector<std::size_t> next(n - width + 1);
      for (std::size_t i = 0; i < next.size(); ++i) {
        next[i] = lower(below[i], below[i + width / 2]);
      }
      lowest_.push_back(std::move(next));
    }
  }

  std::size_t size() const { return entries_.size(); }
  const Entry& at(std::size_t i) const { return entries_[i]; }

  // The positions [begin, end) of the entries with an address in `range`.
  std::pair<std::size_t, std::size_t> span(const AddressRange& range) const {
    const auto by_address = [](const Entry& e, std::uint64_t a) { return e.address < a; };
    const auto begin = std::lower_bound(entries_.begin(), entries_.end(), range.first, by_address);
    const auto end = std::lower_bound(begin, entries_.end(), range.last + 1, by_address);
    return {static_cast<std::size_t>(begin - entries_.begin()),
            static_cast<std::size_t>(end - entries_.begin())};
  }

  // The position of the lowest rank in [begin, end), which is not empty.
  std::size_t lowest(std::size_t begin, std::size_t end) const {
    std::size_t k = 0;
    while ((std::size_t{2} << k) <= end - begin) ++k;
    return lower(lowest_[k][begin], lowest_[k][end - (std::size_t{1} << k)]);
  }

 private:
  std::size_t lower(std::size_t a, std::size_t b) const {
    return entries_[a].rank <= entries_[b].rank ? a : b;
  }

  std::vector<Entry> entries_;
  std::vector<std::vector<std::size_t>> lowest_;
};

// The ranks of the `k` entries of lowest rank in the disjoint `spans` of
// positions, lowest first: each one found costs one look-up and splits its
// span in two.
std::vector<std::size_t> lowestRanks(const RankedAddresses& index,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                                     std::size_t k) {
  struct Candidate {
    std::size_t rank, at, begin, end;
    bool operator>(const Candidate& o) const { return rank > o.rank; }
  };
  std::vector<Candidate> heap;
  const auto push = [&](std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    const std::size_t at = index.lowest(begin, end);
    heap.push_back({index.at(at).rank, at, begin, end});
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
  };
  for (const auto& [begin, end] : spans) push(begin, end);
  std::vector<std::size_t> ranks;
  while (ranks.size() < k && !heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const Candidate c = heap.back();
    heap.pop_back();
    ranks.push_back(c.rank);
    push(c.begin, c.at);
    push(c.at + 1, c.end);
  }
  return ranks;
}

// Whether `node`'s own wireguard.interface result fails for want of wg0:
// reached, its WireGuard probe complete, no IPv4 address on wg0.
bool wgDown(const NodeData& node) {
  return node.WireGuard && !node.WireGuard->InterfaceUp && node.Reached == true &&
         node.IncompleteSection(inspector::kSubsystemWireGuard) == nullptr;
}

// Names a peer by the node its allowed IPs cover: the first such node in
// the order of data.Nodes, whatever the order of the IPs.
class PeerNames {
 public:
  explicit PeerNames(const ClusterData& data) : index_(entries(data)) {}

  std::string operator()(const PeerView& peer, const ShowView& show) const {
    std::size_t best = by_rank_.size();
    for (std::size_t i = peer.ips_begin; i < peer.ips_end; ++i) {
      const std::optional<AddressRange>& range = show.ranges[i];
      if (!range) continue;
      const auto [begin, end] = index_.span(*range);
      if (begin < end) best = std::min(best, index_.at(index_.lowest(begin, end)).rank);
    }
    if (best < by_rank_.size()) {
      const NodeData& node = *by_rank_[best];
      return fmt::format("peer {} ({})", node.WireGuard->WgIP, node.Node.Name());
    }
    if (peer.ips_begin < peer.ips_end) {
      return fmt::format("peer {}", show.allowed_ips[peer.ips_begin]);
    }
    if (!peer.Endpoint.empty()) return fmt::format("peer at {}", peer.Endpoint);
    return fmt::format("peer {}", peer.PublicKey.substr(0, 8));
  }

  // The node whose wg0 is down that `peer` stands for: no node with wg0 up
  // is among its allowed IPs, and its endpoint's host is that node's
  // inventory host (a down node has no wg0 address to match). Null when
  // none is.
  const NodeData* downNode(const PeerView& peer, const ShowView& show) const {
    if (down_.empty() || peer.Endpoint.empty()) return nullptr;
    for (std::size_t i = peer.ips_begin; i < peer.ips_end; ++i) {
      const std::optional<AddressRange>& range = show.ranges[i];
      if (!range) continue;
      const auto [begin, end] = index_.span(*range);
      if (begin < end) return nullptr;
    }
    const std::string_view host = endpointHost(peer.Endpoint);
    for (const NodeData* node : down_) {
      if (node->Node.Host == host) return node;
    }
    return nullptr;
  }

 private:
  // The host of a `wg show` endpoint: "192.0.2.12" of "192.0.2.12:51820",
  // "2001:db8::1" of "[2001:db8::1]:51820".
  static std::string_view endpointHost(std::string_view endpoint) {
    if (endpoint.starts_with('[')) {
      const std::size_t close = endpoint.find(']');
      return close == std::string_view::npos ? endpoint : endpoint.substr(1, close - 1);
    }
    return endpoint.substr(0, endpoint.rfind(':'));
  }

  std::vector<RankedAddresses::Entry> entries(const ClusterData& data) {
    std::vector<RankedAddresses::Entry> found;
    for (const auto& [host, node] : data.Nodes) {
      if (wgDown(node)) down_.push_back(&node);
      if (!node.WireGuard || node.WireGuard->WgIP.empty()) continue;
      const std::optional<std::uint32_t> address = parseIPv4(node.WireGuard->WgIP);
      if (!address) continue;  // no allowed IP covers it
      found.push_back({*address, by_rank_.size()});
      by_rank_.push_back(&node);
    }
    return found;
  }

  std::vector<const NodeData*> by_rank_;  // filled before index_
  std::vector<const NodeData*> down_;     // likewise: the nodes whose wg0 is down
  RankedAddresses index_;
};

std::string age(std::int64_t seconds) { return fmt::format("{} s ago", seconds); }

// The oldest latest handshake a healthy idle link shows for a peer kept
// alive every `keepalive` seconds.
std::int64_t healthyHandshakeSeconds(std::int64_t keepalive) {
  constexpr std::int64_t base = kWgRejectAfterSeconds + kHandshakeRetrySeconds;
  return keepalive > INT64_MAX - base ? INT64_MAX : base + keepalive;
}

CheckResult handshakeOf(const PeerView& peer, const ShowView& show, const std::string& node,
                        const PeerNames& names) {
  const std::string who = names(peer, show);
  if (peer.HandshakeAhead) {
    // WireGuard stamps its handshake initiations with the wall clock, and
    // a peer refuses one older than the last it accepted.
    return make(
        inspector::Warn, kWgHandshake, node,
        fmt::format("{}: latest handshake is ahead of the node's clock (the clock was wound "
                    "backward), its age unknown; the peer may refuse this node's handshakes",
                    who));
  }
  if (!peer.Keepalive) {
    // Without keepalive a peer handshakes only while traffic flows: shown,
    // not judged.
    return make(inspector::Pass, kWgHandshake, node,
                fmt::format("{}: no persistent keepalive, latest handshake {}", who,
                            peer.HandshakeAge ? age(*peer.HandshakeAge) : std::string("never")));
  }
  if (!peer.HandshakeAge)
    return make(inspector::Fail, kWgHandshake, node, who + ": no handshake yet");
  const std::string msg = fmt::format("{}: latest handshake {}", who, age(*peer.HandshakeAge));
  const std::int64_t healthy = healthyHandshakeSeconds(*peer.Keepalive);
  if (*peer.HandshakeAge > std::max(kHandshakeStaleSeconds, healthy)) {
    return make(inspector::Fail, kWgHandshake, node, msg);
  }
  if (*peer.HandshakeAge > healthy) return make(inspector::Warn, kWgHandshake, node, msg);
  return make(inspector::Pass, kWgHandshake, node, msg);
}

// A handshake with a node whose wg0 is down, as its skip says it: "no
// handshake with NODE: its wg0 is down", with the age of the last one when
// there was one.
std::string downHandshake(const PeerView& peer, const NodeData& down) {
  const std::string since = peer.HandshakeAge && !peer.HandshakeAhead
                                ? fmt::format(" for {} s", *peer.HandshakeAge)
                                : std::string();
  return fmt::format("no handshake with {}{}: its wg0 is down", down.Node.Name(), since);
}

// The number of nodes of the environment: the whole environment when the
// operator chose hosts, else the nodes collected.
std::size_t environmentSize(const ClusterData& data) {
  return data.Selection ? data.Selection->Environment : data.Nodes.size();
}

// `show`: the node's `wg show` as read, when its interface is up.
void wireGuardOf(const NodeData& node, const std::optional<ShowView>& show, const ClusterData& data,
                 const PeerNames& names, std::vector<CheckResult>& out) {
  const std::string name = node.Node.Name();
  const inspector::WireGuardData& wg = *node.WireGuard;
  if (std::optional<CheckResult> cut = incomplete(node, kWgInterface)) {
    out.push_back(std::move(*cut));
    return;
  }
  if (!wg.InterfaceUp && wg.Printed) {
    // The probe succeeded, but its first line is not an address.
    out.push_back(make(
        inspector::Fail, kWgInterface, name,
        fmt::format("wg0 has no IPv4 address: the probe printed {}", platform::Quote(wg.WgIP))));
    return;
  }
  if (!wg.InterfaceUp) {
    out.push_back(make(inspector::Fail, kWgInterface, name,
                       "wg0 has no IPv4 address, or sudo wg show wg0 failed"));
    return;
  }
  out.push_back(make(inspector::Pass, kWgInterface, name, "wg0 up at " + wg.WgIP));
  if (!show) {
    out.push_back(make(inspector::Skip, kWgPeerCount, name, "could not read wg show wg0"));
    return;
  }
  const std::vector<PeerView>& peers = show->peers;
  const std::size_t others = environmentSize(data) - 1;
  const std::string count =
      fmt::format("{} peers, {} other nodes in the environment", peers.size(), others);
  out.push_back(
      make(peers.size() == others ? inspector::Pass : inspector::Fail, kWgPeerCount, name, count));
  appendBounded(
      out, peers.size(),
      [&](std::size_t i) {
        CheckResult r = handshakeOf(peers[i], *show, name, names);
        if (r.Status != inspector::StatusPass) {
          // The peer's own wg0 is down: its interface result is the one failure.
          if (const NodeData* down = names.downNode(peers[i], *show)) {
            r = make(inspector::Skip, kWgHandshake, name, downHandshake(peers[i], *down));
          }
        }
        r.Element = std::string(peers[i].PublicKey);
        return r;
      },
      "peers");
}

// A node the mesh check compares: wg0 up with an address, reached, its
// `wg show` read.
struct MeshMember {
  const NodeData* node;
  const ShowView* show;
};

// Every node with wg0 up must be among some peer's allowed IPs on every
// other such node; one failure per missing pair, on the node that lacks it.
// Per node: the members its ranges cover counted by two binary searches a
// range, and only the missing members it names looked up, lowest
// inventory rank first.
std::vector<CheckResult> meshOf(const std::vector<MeshMember>& members) {
  std::vector<CheckResult> out;
  if (members.size() < 2) {
    out.push_back(
        make(inspector::Skip, kWgMesh, "", "fewer than two nodes with wg0 up to compare"));
    return out;
  }
  std::vector<RankedAddresses::Entry> entries;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::optional<std::uint32_t> address = parseIPv4(members[i].node->WireGuard->WgIP);
    entries.push_back({address ? *address : kNoAddress, i});
  }
  const RankedAddresses index(std::move(entries));
  std::vector<std::size_t> position(members.size());
  for (std::size_t at = 0; at < index.size(); ++at) position[index.at(at).rank] = at;

  bool complete = true;
  std::vector<std::pair<std::size_t, std::size_t>> covered, gaps;
  for (std::size_t a = 0; a < members.size(); ++a) {
    covered.clear();
    std::size_t count = 0;
    bool self = false;  // whether its own address is among them
    for (const AddressRange& range : members[a].show->covered) {
      const auto [begin, end] = index.span(range);
      if (begin == end) continue;
      covered.emplace_back(begin, end);
      count += end - begin;
      self = self || (begin <= position[a] && position[a] < end);
    }
    const std::size_t missing = members.size() - 1 - (count - (self ? 1 : 0));
    if (missing == 0) continue;
    complete = false;
    gaps.clear();
    std::size_t from = 0;
    for (const auto& [begin, end] : covered) {
      gaps.emplace_back(from, begin);
      from = end;
    }
    gaps.emplace_back(from, index.size());
    const std::size_t shown = std::min(missing, kMaxResultsPerList + kNamedBeyondLimit);
    std::vector<std::size_t> ranks = lowestRanks(index, gaps, shown + (self ? 0 : 1));
    ranks.erase(std::remove(ranks.begin(), ranks.end(), a), ranks.end());
    const std::string name = members[a].node->Node.Name();
    appendBounded(
        out, missing,
        [&](std::size_t i) {
          const NodeData& b = *members[ranks[i]].node;
          CheckResult r =
              make(inspector::Fail, kWgMesh, name,
                   fmt::format("no peer for {} ({})", b.Node.Name(), b.WireGuard->WgIP));
          r.Element = b.Node.Name();
          return r;
        },
        "nodes without a peer here");
  }
  if (complete) {
    out.push_back(make(inspector::Pass, kWgMesh, "",
                       fmt::format("each of {} nodes has a peer for every other", members.size())));
  }
  return out;
}

}  // namespace

// ---- parsing ----

bool cidrContains(std::string_view cidr, std::string_view ip) {
  const std::optional<AddressRange> range = cidrRange(cidr);
  const std::optional<std::uint32_t> address = parseIPv4(ip);
  return range && address && range->first <= *address && *address <= range->last;
}

// ---- the checkers ----

std::vector<CheckResult> CheckSSHReach(const ClusterData& data) {
  std::vector<CheckResult> out;
  for (const NodeData* node : inspector::InventoryOrder(data)) {
    const std::string name = node->Node.Name();
    if (!node->Reached) {
      out.push_back(make(inspector::Skip, kReach, name, "no call was made to the node"));
    } else if (*node->Reached) {
      out.push_back(make(inspector::Pass, kReach, name, "logged in"));
    } else {
      out.push_back(make(inspector::Fail, kReach, name, node->UnreachedReason));
    }
  }
  return out;
}

std::vector<CheckResult> CheckOlric(const ClusterData& data) {
  return unitCheck(
      data, kOlricActive, [](const NodeData& n) { return n.Olric->ServiceActive; },
      [](const NodeData& n) { return n.Olric.has_value(); },
      [](const NodeData& n) { return unitDown(n, "zelnar-olric"); },
      [](const NodeData& n) { return unitUp("zelnar-olric", n.Olric->ServiceState); });
}

std::vector<CheckResult> CheckIPFS(const ClusterData& data) {
  return unitCheck(
      data, kIPFSActive,
      [](const NodeData& n) { return n.IPFS->DaemonActive && n.IPFS->ClusterActive; },
      [](const NodeData& n) { return n.IPFS.has_value(); }, ipfsDown,
      [](const NodeData& n) {
        const inspector::IPFSData& ipfs = *n.IPFS;
        if (ipfs.DaemonState != "reloading" && ipfs.ClusterState != "reloading") {
          return std::string("zelnar-ipfs and zelnar-ipfs-cluster active");
        }
        return fmt::format("{}, {}", unitUp("zelnar-ipfs", ipfs.DaemonState),
                           unitUp("zelnar-ipfs-cluster", ipfs.ClusterState));
      });
}

std::vector<CheckResult> CheckDNS(const ClusterData& data) {
  return unitCheck(
      data, kCoreDNSActive, [](const NodeData& n) { return n.DNS->CoreDNSActive; },
      [](const NodeData& n) { return n.DNS.has_value(); },
      [](const NodeData& n) { return unitDown(n, "coredns"); },
      [](const NodeData& n) { return unitUp("coredns", n.DNS->CoreDNSState); });
}

std::vector<CheckResult> CheckWireGuard(const ClusterData& data) {
  const std::vector<const NodeData*> order = inspector::InventoryOrder(data);
  // Each report read once, for both checks.
  const std::vector<std::optional<ShowView>> shows = scanReports(order);
  std::vector<CheckResult> out;
  const PeerNames names(data);
  std::vector<MeshMember> members;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const NodeData& node = *order[i];
    if (!node.WireGuard) continue;
    wireGuardOf(node, shows[i], data, names, out);
    if (shows[i] && !node.WireGuard->WgIP.empty() && node.Reached != false) {
      members.push_back({&node, &*shows[i]});
    }
  }
  if (std::any_of(order.begin(), order.end(),
                  [](const NodeData* n) { return n->WireGuard.has_value(); })) {
    std::vector<CheckResult> mesh = meshOf(members);
    out.insert(out.end(), std::make_move_iterator(mesh.begin()),
               std::make_move_iterator(mesh.end()));
  }
  return out;
}

std::vector<CheckResult> CheckHost(const ClusterData& data, const inspector::Expectations& expect) {
  std::vector<CheckResult> out;
  for (const NodeData* node : inspector::InventoryOrder(data)) {
    if (!node->System) continue;
    if (node->IncompleteSection(inspector::kSubsystemSystem)) {
      for (const Check* check : {&kUnits, &kMemory, &kDisk, &kBoot})
        out.push_back(*incomplete(*node, *check));
      continue;
    }
    out.push_back(unitsOf(*node, expect.RoleOf(node->Node)));
    out.push_back(memoryOf(*node, expect.Thresholds.memory_percent));
    out.push_back(diskOf(*node, expect.Thresholds.disk_percent));
    out.push_back(bootOf(*node));
  }
  return out;
}

std::vector<CheckResult> CheckHost(const ClusterData& data) {
  return CheckHost(data, inspector::kNoExpectations);
}

void RegisterNodeCheckers() {
  // The checkers that read no expectations.
  using Plain = std::vector<CheckResult> (*)(const ClusterData&);
  const auto given = [](Plain check) -> inspector::CheckFunc {
    return [check](const ClusterData& data, const inspector::Expectations&) { return check(data); };
  };
  // Each checker's per-node checks: those of the catalogue under its name.
  const auto checker = [](std::vector<std::string> names, inspector::CheckFunc fn, bool always) {
    std::vector<std::string_view> node_checks;
    for (const CheckInfo& info : NodeCatalogue()) {
      if (info.per_node && info.id.substr(0, info.id.find('.')) == names.front())
        node_checks.push_back(info.id);
    }
    return inspector::Checker{std::move(names), std::move(fn), true, always,
                              std::move(node_checks)};
  };
  inspector::RegisterChecker(
      checker({std::string(inspector::kSubsystemSSH)}, given(CheckSSHReach), true));
  inspector::RegisterChecker(
      checker({std::string(inspector::kSubsystemOlric)}, given(CheckOlric), false));
  inspector::RegisterChecker(
      checker({std::string(inspector::kSubsystemIPFS)}, given(CheckIPFS), false));
  inspector::RegisterChecker(
      checker({std::string(inspector::kSubsystemDNS)}, given(CheckDNS), false));
  inspector::RegisterChecker(
      checker({std::string(inspector::kSubsystemWireGuard), std::string(inspector::kSubsystemWG)},
              given(CheckWireGuard), false));
  inspector::RegisterChecker(checker(
      {std::string(inspector::kSubsystemSystem)},
      [](const ClusterData& data, const inspector::Expectations& expect) {
        return CheckHost(data, expect);
      },
      false));
}

const std::vector<CheckInfo>& NodeCatalogue() {
  constexpr std::string_view pass = inspector::StatusPass, fail = inspector::StatusFail,
                             warn = inspector::StatusWarn, skip = inspector::StatusSkip;
  const auto info = [](const Check& c, bool per_node, std::vector<std::string_view> statuses) {
    CheckInfo i{c.id, c.name, per_node, {}};
    for (std::string_view status : statuses) i.outcomes.push_back({status, c.severity});
    return i;
  };
  static const std::vector<CheckInfo> catalogue = {
      info(kReach, true, {pass, fail, skip}),
      info(kOlricActive, true, {pass, fail, skip}),
      info(kIPFSActive, true, {pass, fail, skip}),
      info(kCoreDNSActive, true, {pass, fail, skip}),
      info(kWgInterface, true, {pass, fail, skip}),
      info(kWgPeerCount, true, {pass, fail, skip}),
      info(kWgHandshake, true, {pass, warn, fail, skip}),
      info(kWgMesh, false, {pass, fail, skip}),
      info(kUnits, true, {pass, fail, skip}),
      info(kMemory, true, {pass, warn, fail, skip}),
      info(kDisk, true, {pass, warn, fail, skip}),
      info(kBoot, true, {pass, fail, skip}),
  };
  return catalogue;
}

}  // namespace checks
