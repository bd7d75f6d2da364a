#include "pkg/inspector/checks/node.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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

// Appends the results of one check that gives one result per element: up
// to kMaxResultsPerList as they are, then one more (status and severity of
// the first left out) that counts the rest and names the first few.
void appendBounded(std::vector<CheckResult>& out, std::vector<CheckResult> each,
                   std::string_view what) {
  constexpr std::size_t kNamed = kNamedBeyondLimit;
  if (each.size() <= kMaxResultsPerList) {
    out.insert(out.end(), std::make_move_iterator(each.begin()), std::make_move_iterator(each.end()));
    return;
  }
  std::vector<std::string> named;
  for (std::size_t i = kMaxResultsPerList; i < each.size() && named.size() < kNamed; ++i) {
    named.push_back(each[i].Message);
  }
  CheckResult rest = each[kMaxResultsPerList];
  rest.Message = fmt::format("and {} more {}: {}, ...", each.size() - kMaxResultsPerList, what,
                             fmt::join(named, "; "));
  rest.Element = std::string(kMoreElements);
  each.resize(kMaxResultsPerList);
  out.insert(out.end(), std::make_move_iterator(each.begin()), std::make_move_iterator(each.end()));
  out.push_back(std::move(rest));
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  text = platform::TrimSpace(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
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

enum class Need { kEveryNode, kNameserver, kOptional };

// What runs where: the node software, its IPFS pair, Olric and the HTTPS
// front (caddy) make up every node; CoreDNS serves the cluster's names from
// the nameservers only; the anonymity relay and client are run by choice.
constexpr std::array<std::pair<std::string_view, Need>, 8> kUnitNeeds = {{
    {"zelnar-node", Need::kEveryNode},
    {"zelnar-ipfs", Need::kEveryNode},
    {"zelnar-ipfs-cluster", Need::kEveryNode},
    {"zelnar-olric", Need::kEveryNode},
    {"caddy", Need::kEveryNode},
    {"coredns", Need::kNameserver},
    {"zelnar-anyone-relay", Need::kOptional},
    {"zelnar-anyone-client", Need::kOptional},
}};

// True when another checker of this run judges `unit` on `node`, from its
// own probe.
bool judgedElsewhere(const NodeData& node, std::string_view unit) {
  if (unit == "zelnar-olric") return node.Olric.has_value();
  if (unit == "zelnar-ipfs" || unit == "zelnar-ipfs-cluster") return node.IPFS.has_value();
  if (unit == "coredns") return node.DNS.has_value();
  return false;
}

CheckResult unitsOf(const NodeData& node) {
  const std::string name = node.Node.Name();
  const auto& services = node.System->Services;
  if (services.empty()) return make(inspector::Skip, kUnits, name, "the host probe gave no unit states");
  std::vector<std::string> down, up, reloading;
  for (const auto& [unit, need] : kUnitNeeds) {
    if (need == Need::kOptional) continue;
    if (need == Need::kNameserver && !node.Node.IsNameserver()) continue;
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
  if (!down.empty()) return make(inspector::Fail, kUnits, name, fmt::format("{}", fmt::join(down, ", ")));
  std::vector<std::string> running;
  if (!up.empty()) running.push_back(fmt::format("active: {}", fmt::join(up, ", ")));
  if (!reloading.empty())
    running.push_back(fmt::format("reloading: {}", fmt::join(reloading, ", ")));
  return make(inspector::Pass, kUnits, name,
              running.empty() ? std::string("every unit judged by its own check")
                              : fmt::format("{}", fmt::join(running, "; ")));
}

CheckResult memoryOf(const NodeData& node) {
  const std::string name = node.Node.Name();
  const std::vector<std::string_view> f = platform::Split(node.System->MemoryRaw, ",");
  std::optional<std::int64_t> total, used;
  if (f.size() == 3) {
    total = parseInt(f[0]);
    used = parseInt(f[1]);
  }
  if (!total || !used || *total == 0 || *used > *total) {
    return make(inspector::Skip, kMemory, name, "no usable Mem: line from free -m");
  }
  const int percent = static_cast<int>(*used * 100 / *total);
  const std::string msg = fmt::format("used {} of {} MiB ({}%)", *used, *total, percent);
  if (percent > kMemoryFailPercent) return make(inspector::Fail, kMemory, name, msg);
  if (percent > kMemoryWarnPercent) return make(inspector::Warn, kMemory, name, msg);
  return make(inspector::Pass, kMemory, name, msg);
}

CheckResult diskOf(const NodeData& node) {
  const std::string name = node.Node.Name();
  // size, used, available, Use%; a decimal comma in a size adds fields.
  const std::vector<std::string_view> f = platform::Split(node.System->DiskRaw, ",");
  std::optional<std::int64_t> percent;
  if (f.size() == 4 && f[3].ends_with('%')) percent = parseInt(f[3].substr(0, f[3].size() - 1));
  if (!percent || *percent > 100) return make(inspector::Skip, kDisk, name, "no usable line from df -h /");
  const std::string msg = fmt::format("{}% used ({} of {}, {} free)", *percent, platform::TrimSpace(f[1]),
                                      platform::TrimSpace(f[0]), platform::TrimSpace(f[2]));
  if (*percent > kDiskFailPercent) return make(inspector::Fail, kDisk, name, msg);
  if (*percent > kDiskWarnPercent) return make(inspector::Warn, kDisk, name, msg);
  return make(inspector::Pass, kDisk, name, msg);
}

CheckResult bootOf(const NodeData& node) {
  const std::string name = node.Node.Name();
  const std::string_view boot = platform::TrimSpace(node.System->UptimeRaw);
  if (boot.empty() || boot == "unknown") return make(inspector::Skip, kBoot, name, "uptime -s gave nothing");
  return make(inspector::Pass, kBoot, name, fmt::format("booted {}", boot));
}

// ---- WireGuard ----

std::string peerName(const WireGuardPeer& peer, const ClusterData& data) {
  for (const auto& [host, node] : data.Nodes) {
    if (!node.WireGuard || node.WireGuard->WgIP.empty()) continue;
    for (const std::string& cidr : peer.AllowedIPs) {
      if (cidrContains(cidr, node.WireGuard->WgIP)) {
        return fmt::format("peer {} ({})", node.WireGuard->WgIP, node.Node.Name());
      }
    }
  }
  if (!peer.AllowedIPs.empty()) return "peer " + peer.AllowedIPs.front();
  if (!peer.Endpoint.empty()) return "peer at " + peer.Endpoint;
  return "peer " + peer.PublicKey.substr(0, 8);
}

std::string age(std::int64_t seconds) { return fmt::format("{} s ago", seconds); }

CheckResult handshakeOf(const WireGuardPeer& peer, const std::string& node, const ClusterData& data) {
  const std::string who = peerName(peer, data);
  if (!peer.Keepalive) {
    // Without keepalive a peer handshakes only while traffic flows: shown,
    // not judged.
    return make(inspector::Pass, kWgHandshake, node,
                fmt::format("{}: no persistent keepalive, latest handshake {}", who,
                            peer.HandshakeAge ? age(*peer.HandshakeAge) : std::string("never")));
  }
  if (!peer.HandshakeAge) return make(inspector::Fail, kWgHandshake, node, who + ": no handshake yet");
  const std::string msg = fmt::format("{}: latest handshake {}", who, age(*peer.HandshakeAge));
  if (*peer.HandshakeAge > kHandshakeStaleSeconds) return make(inspector::Fail, kWgHandshake, node, msg);
  if (*peer.HandshakeAge > kHandshakeFreshSeconds) return make(inspector::Warn, kWgHandshake, node, msg);
  return make(inspector::Pass, kWgHandshake, node, msg);
}

// The number of nodes of the environment: the whole environment when the
// operator chose hosts, else the nodes collected.
std::size_t environmentSize(const ClusterData& data) {
  return data.Selection ? data.Selection->Environment : data.Nodes.size();
}

void wireGuardOf(const NodeData& node, const ClusterData& data, std::vector<CheckResult>& out) {
  const std::string name = node.Node.Name();
  const inspector::WireGuardData& wg = *node.WireGuard;
  if (std::optional<CheckResult> cut = incomplete(node, kWgInterface)) {
    out.push_back(std::move(*cut));
    return;
  }
  if (!wg.InterfaceUp && !wg.ShowRaw.empty()) {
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
  const std::optional<std::vector<WireGuardPeer>> peers = parseWgShow(wg.ShowRaw);
  if (!peers) {
    out.push_back(make(inspector::Skip, kWgPeerCount, name, "could not read wg show wg0"));
    return;
  }
  const std::size_t others = environmentSize(data) - 1;
  const std::string count = fmt::format("{} peers, {} other nodes in the environment", peers->size(), others);
  out.push_back(make(peers->size() == others ? inspector::Pass : inspector::Fail, kWgPeerCount, name, count));
  std::vector<CheckResult> each;
  for (const WireGuardPeer& peer : *peers) {
    each.push_back(handshakeOf(peer, name, data));
    each.back().Element = peer.PublicKey;
  }
  appendBounded(out, std::move(each), "peers");
}

// Every node with wg0 up must be among some peer's allowed IPs on every
// other such node; one failure per missing pair, on the node that lacks it.
std::vector<CheckResult> meshOf(const ClusterData& data) {
  struct Member {
    const NodeData* node;
    std::vector<WireGuardPeer> peers;
  };
  std::vector<Member> members;
  for (const NodeData* node : inspector::InventoryOrder(data)) {
    if (!node->WireGuard || !node->WireGuard->InterfaceUp || node->WireGuard->WgIP.empty()) continue;
    if (node->Reached == false) continue;
    std::optional<std::vector<WireGuardPeer>> peers = parseWgShow(node->WireGuard->ShowRaw);
    if (peers) members.push_back({node, std::move(*peers)});
  }
  std::vector<CheckResult> out;
  if (members.size() < 2) {
    out.push_back(make(inspector::Skip, kWgMesh, "", "fewer than two nodes with wg0 up to compare"));
    return out;
  }
  bool complete = true;
  for (const Member& a : members) {
    std::vector<CheckResult> missing;
    for (const Member& b : members) {
      if (a.node == b.node) continue;
      const std::string& ip = b.node->WireGuard->WgIP;
      const bool found = std::any_of(a.peers.begin(), a.peers.end(), [&](const WireGuardPeer& p) {
        return std::any_of(p.AllowedIPs.begin(), p.AllowedIPs.end(),
                           [&](const std::string& cidr) { return cidrContains(cidr, ip); });
      });
      if (!found) {
        missing.push_back(make(inspector::Fail, kWgMesh, a.node->Node.Name(),
                               fmt::format("no peer for {} ({})", b.node->Node.Name(), ip)));
        missing.back().Element = b.node->Node.Name();
      }
    }
    complete = complete && missing.empty();
    appendBounded(out, std::move(missing), "nodes without a peer here");
  }
  if (complete) {
    out.push_back(make(inspector::Pass, kWgMesh, "",
                       fmt::format("each of {} nodes has a peer for every other", members.size())));
  }
  return out;
}

}  // namespace

// ---- parsing ----

std::optional<std::int64_t> parseWgDuration(std::string_view text) {
  text = platform::TrimSpace(text);
  if (text == "Now") return 0;
  static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
      {"year", 365 * 86400}, {"day", 86400}, {"hour", 3600}, {"minute", 60}, {"second", 1}};
  std::int64_t total = 0;
  bool any = false;
  for (std::string_view part : platform::Split(text, ",")) {
    part = platform::TrimSpace(part);
    const std::size_t space = part.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<std::int64_t> n = parseInt(part.substr(0, space));
    std::string_view unit = part.substr(space + 1);
    if (unit.ends_with('s')) unit.remove_suffix(1);
    const auto* known = std::find_if(std::begin(kUnits), std::end(kUnits),
                                     [&](const auto& u) { return u.first == unit; });
    if (!n || known == std::end(kUnits) || *n > (INT64_MAX - total) / known->second) return std::nullopt;
    total += *n * known->second;
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

std::optional<std::vector<WireGuardPeer>> parseWgShow(std::string_view text) {
  std::vector<WireGuardPeer> peers;
  bool interface = false;
  for (std::string_view line : platform::Split(text, "\n")) {
    line = platform::TrimSpace(line);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = platform::TrimSpace(line.substr(colon + 1));
    if (key == "interface") {
      interface = true;
    } else if (!interface) {
      continue;
    } else if (key == "peer") {
      peers.push_back({std::string(value), {}, {}, {}, {}});
    } else if (peers.empty()) {
      continue;  // the interface's own lines
    } else if (key == "endpoint") {
      peers.back().Endpoint = std::string(value);
    } else if (key == "allowed ips") {
      if (value == "(none)") continue;
      for (std::string_view ip : platform::Split(value, ",")) {
        peers.back().AllowedIPs.emplace_back(platform::TrimSpace(ip));
      }
    } else if (key == "latest handshake") {
      if (!value.ends_with(" ago") && value != "Now") return std::nullopt;
      std::optional<std::int64_t> seconds =
          parseWgDuration(value == "Now" ? value : value.substr(0, value.size() - 4));
      if (!seconds) return std::nullopt;
      peers.back().HandshakeAge = seconds;
    } else if (key == "persistent keepalive") {
      if (!value.starts_with("every ")) return std::nullopt;
      std::optional<std::int64_t> seconds = parseWgDuration(value.substr(6));
      if (!seconds) return std::nullopt;
      peers.back().Keepalive = seconds;
    }
  }
  if (!interface) return std::nullopt;
  return peers;
}

bool cidrContains(std::string_view cidr, std::string_view ip) {
  const auto parse = [](std::string_view text) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    int parts = 0;
    for (std::string_view octet : platform::Split(text, ".")) {
      const std::optional<std::int64_t> n = parseInt(octet);
      if (!n || *n > 255 || octet.empty()) return std::nullopt;
      value = (value << 8) | static_cast<std::uint32_t>(*n);
      ++parts;
    }
    if (parts != 4) return std::nullopt;
    return value;
  };
  const std::size_t slash = cidr.find('/');
  int bits = 32;
  if (slash != std::string_view::npos) {
    const std::optional<std::int64_t> n = parseInt(cidr.substr(slash + 1));
    if (!n || *n > 32) return false;
    bits = static_cast<int>(*n);
  }
  const std::optional<std::uint32_t> net = parse(cidr.substr(0, slash));
  const std::optional<std::uint32_t> addr = parse(ip);
  if (!net || !addr) return false;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (*net & mask) == (*addr & mask);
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
  std::vector<CheckResult> out;
  for (const NodeData* node : inspector::InventoryOrder(data)) {
    if (node->WireGuard) wireGuardOf(*node, data, out);
  }
  if (std::any_of(data.Nodes.begin(), data.Nodes.end(),
                  [](const auto& entry) { return entry.second.WireGuard.has_value(); })) {
    std::vector<CheckResult> mesh = meshOf(data);
    out.insert(out.end(), std::make_move_iterator(mesh.begin()), std::make_move_iterator(mesh.end()));
  }
  return out;
}

std::vector<CheckResult> CheckHost(const ClusterData& data) {
  std::vector<CheckResult> out;
  for (const NodeData* node : inspector::InventoryOrder(data)) {
    if (!node->System) continue;
    if (node->IncompleteSection(inspector::kSubsystemSystem)) {
      for (const Check* check : {&kUnits, &kMemory, &kDisk, &kBoot})
        out.push_back(*incomplete(*node, *check));
      continue;
    }
    out.push_back(unitsOf(*node));
    out.push_back(memoryOf(*node));
    out.push_back(diskOf(*node));
    out.push_back(bootOf(*node));
  }
  return out;
}

void RegisterNodeCheckers() {
  using inspector::ExtraChecker;
  inspector::RegisterExtraChecker({{std::string(inspector::kSubsystemSSH)}, CheckSSHReach, true});
  inspector::RegisterExtraChecker({{std::string(inspector::kSubsystemOlric)}, CheckOlric});
  inspector::RegisterExtraChecker({{std::string(inspector::kSubsystemIPFS)}, CheckIPFS});
  inspector::RegisterExtraChecker({{std::string(inspector::kSubsystemDNS)}, CheckDNS});
  inspector::RegisterExtraChecker(
      {{std::string(inspector::kSubsystemWireGuard), std::string(inspector::kSubsystemWG)},
       CheckWireGuard});
  inspector::RegisterExtraChecker({{std::string(inspector::kSubsystemSystem)}, CheckHost});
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
      info(kReach, true, {pass, fail, skip}),       info(kOlricActive, true, {pass, fail, skip}),
      info(kIPFSActive, true, {pass, fail, skip}),  info(kCoreDNSActive, true, {pass, fail, skip}),
      info(kWgInterface, true, {pass, fail, skip}), info(kWgPeerCount, true, {pass, fail, skip}),
      info(kWgHandshake, true, {pass, warn, fail}), info(kWgMesh, false, {pass, fail, skip}),
      info(kUnits, true, {pass, fail, skip}),       info(kMemory, true, {pass, warn, fail, skip}),
      info(kDisk, true, {pass, warn, fail, skip}),  info(kBoot, true, {pass, fail, skip}),
  };
  return catalogue;
}

}  // namespace checks
