// The WireGuard checks against the ones they replaced, kept here as the
// oracle: the same results in the same order, byte for byte, over
// generated meshes with missing pairs, stale and missing handshakes, odd
// and overlapping allowed IPs, shared and unreadable wg0 addresses, nodes
// down or not reached, and a node listing thousands of peers. Then a
// mesh of hundreds of nodes with one such node, judged in seconds (the
// replaced checks took half a minute).

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/checks/node.h"
#include "pkg/inspector/checks/rqlite.h"
#include "pkg/platform/quote.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"
#include "tests/support/wireguard_fixtures.h"

namespace {

using inspector::CheckResult;
using inspector::ClusterData;
using inspector::NodeData;

// What each node's WireGuard probe printed, by host: the records keep only
// what was read from it, the replaced checks read the text.
using Shows = std::map<std::string, std::string>;

// The WireGuard checks as they were: every peer named by a scan of every
// node, every pair of nodes compared by a scan of every peer. Since then
// only the handshake judgement changed, here too: a peer kept alive passes
// up to REJECT_AFTER_TIME + its keepalive + 6 s, a latest handshake ahead
// of the clock is read and warns, and one that would fail or warn with a
// node whose own wg0 is down skips naming it.
namespace oracle {

using inspector::Severity;

// Takes the outcome as a function pointer (inspector::Pass, Fail, Warn or Skip) so that subsystem
// and severity are settled in one place. Severity depends on the id alone: wireguard.interface is
// Critical, and the other ids used here are High.
CheckResult make(CheckResult (*status)(std::string, std::string, std::string, std::string,
                                       std::string, Severity),
                 std::string_view id, std::string_view name, std::string node, std::string msg) {
  return status(std::string(id), std::string(name), "wireguard", std::move(node), std::move(msg),
                id == "wireguard.interface" ? Severity::Critical : Severity::High);
}

// Appends the whole list when it fits within kMaxResultsPerList. A longer one is cut to that limit
// and followed by one counting result, so a list of limit + 3 adds limit + 1 results, the last
// reading "and 3 more ...". An empty list adds nothing.
void appendBounded(std::vector<CheckResult>& out, std::vector<CheckResult> each,
                   std::string_view what) {
  if (each.size() <= checks::kMaxResultsPerList) {
    out.insert(out.end(), each.begin(), each.end());
    return;
  }
  std::vector<std::string> named;
  // Quotes messages from the first unlisted result onwards, at most kNamedBeyondLimit of them, so
  // the counting line stays short however many results were cut.
  for (std::size_t i = checks::kMaxResultsPerList;
       i < each.size() && named.size() < checks::kNamedBeyondLimit; ++i) {
    named.push_back(each[i].Message);
  }
  // A copy of the first unlisted result, so the counting line keeps its id, node, status and
  // severity; only message and element are replaced. It has to be taken before the resize below
  // drops that entry.
  CheckResult rest = each[checks::kMaxResultsPerList];
  rest.Message = fmt::format("and {} more {}: {}, ...", each.size() - checks::kMaxResultsPerList,
                             what, fmt::join(named, "; "));
  rest.Element = std::string(checks::kMoreElements);
  each.resize(checks::kMaxResultsPerList);
  out.insert(out.end(), each.begin(), each.end());
  out.push_back(std::move(rest));
}

// Reads a whole non-negative decimal number, ignoring space around it. Empty text, a sign of
// minus, trailing characters ("12x") and values beyond int64 give nullopt.
std::optional<std::int64_t> parseInt(std::string_view text) {
  text = platform::TrimSpace(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer must be compared to reject a number with something after it.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Turns a comma-separated duration into seconds: "4 minutes, 1 second" is 4 * 60 + 1 = 241. One
// part without a space, with an unknown unit or with a bad number makes the whole text unreadable,
// rather than giving a partial sum.
std::optional<std::int64_t> parseDuration(std::string_view text) {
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
    // Dropping the plural s lets one table entry match both "1 minute" and "5 minutes".
    if (unit.ends_with('s')) unit.remove_suffix(1);
    const auto* known = std::find_if(std::begin(kUnits), std::end(kUnits),
                                     [&](const auto& u) { return u.first == unit; });
    // The first two tests guard the dereferences in the third. Dividing the room left in total by
    // the unit finds an overflow before the multiplication and addition could cause it.
    if (!n || known == std::end(kUnits) || *n > (INT64_MAX - total) / known->second) {
      return std::nullopt;
    }
    total += *n * known->second;
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

// Reads the text line by line; a field belongs to the latest "peer" line above it. An interface
// without peers gives an empty list, while nullopt means the text could not be read: no interface
// line, or a handshake or keepalive in an unexpected form. Callers treat the two differently.
std::optional<std::vector<inspector::WireGuardPeer>> parseShow(std::string_view text) {
  std::vector<inspector::WireGuardPeer> peers;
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
      // Until an interface line has been seen, peer lines and their fields are ignored.
      continue;
    } else if (key == "peer") {
      peers.push_back({std::string(value), {}, {}, {}, {}});
    } else if (peers.empty()) {
      continue;
    } else if (key == "endpoint") {
      peers.back().Endpoint = std::string(value);
    } else if (key == "allowed ips") {
      // The list stays empty, so peerName falls back to the endpoint or the key for this peer.
      if (value == "(none)") continue;
      for (std::string_view ip : platform::Split(value, ",")) {
        peers.back().AllowedIPs.emplace_back(platform::TrimSpace(ip));
      }
    } else if (key == "latest handshake") {
      if (value.find("System clock wound backward") != std::string_view::npos) {
        // HandshakeAge is left unset here: the age is unknown, which differs from no handshake at
        // all. handshakeOf tells the two apart by this flag.
        peers.back().HandshakeAhead = true;
        continue;
      }
      // One unreadable handshake rejects the entire output, not just its peer. The node then gets
      // a skipped peer count and takes no part in the mesh comparison.
      if (!value.ends_with(" ago") && value != "Now") return std::nullopt;
      std::optional<std::int64_t> seconds =
          parseDuration(value == "Now" ? value : value.substr(0, value.size() - 4));
      if (!seconds) return std::nullopt;
      peers.back().HandshakeAge = seconds;
    } else if (key == "persistent keepalive") {
      // The six characters of "every " are cut off before parsing, so "every 25 seconds" gives 25.
      if (!value.starts_with("every ")) return std::nullopt;
      std::optional<std::int64_t> seconds = parseDuration(value.substr(6));
      if (!seconds) return std::nullopt;
      peers.back().Keepalive = seconds;
    }
  }
  if (!interface) return std::nullopt;
  return peers;
}

// Tells whether an IPv4 range covers an address. Anything that is not IPv4, such as "fd00::7/128",
// or is malformed on either side counts as not covering, so odd allowed IPs simply match no node.
bool contains(std::string_view cidr, std::string_view ip) {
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
  // An entry without a slash stands for a single address, as if it ended in /32.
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

std::string peerName(const inspector::WireGuardPeer& peer, const ClusterData& data) {
  for (const auto& [host, node] : data.Nodes) {
    if (!node.WireGuard || node.WireGuard->WgIP.empty()) continue;
    for (const std::string& cidr : peer.AllowedIPs) {
      if (contains(cidr, node.WireGuard->WgIP)) {
        return fmt::format("peer {} ({})", node.WireGuard->WgIP, node.Node.Name());
      }
    }
  }
  // No node matched, so the name comes from the best remaining hint: the first allowed IP, then
  // the endpoint, then the first eight characters of the key.
  if (!peer.AllowedIPs.empty()) return "peer " + peer.AllowedIPs.front();
  if (!peer.Endpoint.empty()) return "peer at " + peer.Endpoint;
  return "peer " + peer.PublicKey.substr(0, 8);
}

CheckResult handshakeOf(const inspector::WireGuardPeer& peer, const std::string& node,
                        const ClusterData& data) {
  constexpr std::string_view id = "wireguard.handshake", name = "WireGuard peer handshake recent";
  const std::string who = peerName(peer, data);
  const auto age = [](std::int64_t s) { return fmt::format("{} s ago", s); };
  // Has to come before the tests on HandshakeAge, which is unset for such a peer; further down it
  // would be reported as having had no handshake.
  if (peer.HandshakeAhead) {
    return make(
        inspector::Warn, id, name, node,
        who +
            ": latest handshake is ahead of the node's clock (the clock was wound backward), "
            "its age unknown; the peer may refuse this node's handshakes");
  }
  // Without keepalive an idle tunnel has no reason to renew its handshake, so an old or absent one
  // passes and is only described.
  if (!peer.Keepalive) {
    return make(inspector::Pass, id, name, node,
                fmt::format("{}: no persistent keepalive, latest handshake {}", who,
                            peer.HandshakeAge ? age(*peer.HandshakeAge) : std::string("never")));
  }
  if (!peer.HandshakeAge) return make(inspector::Fail, id, name, node, who + ": no handshake yet");
  const std::string msg = fmt::format("{}: latest handshake {}", who, age(*peer.HandshakeAge));
  // The age still accepted grows with the peer's own keepalive. Taking WireGuard's 180 s for the
  // constant, a keepalive of 25 s gives 180 + 25 + 6 = 211 s, so a handshake 210 s old passes.
  const std::int64_t healthy = checks::kWgRejectAfterSeconds + *peer.Keepalive + 6;
  // Failing needs both limits exceeded. With a long keepalive, an age past kHandshakeStaleSeconds
  // can still be within the accepted one and pass; an age past the accepted one but not past the
  // stale limit only warns below.
  if (*peer.HandshakeAge > checks::kHandshakeStaleSeconds && *peer.HandshakeAge > healthy) {
    return make(inspector::Fail, id, name, node, msg);
  }
  if (*peer.HandshakeAge > healthy) {
    return make(inspector::Warn, id, name, node, msg);
  }
  return make(inspector::Pass, id, name, node, msg);
}

// The node whose own wg0 is down (reached, no address) that `peer` stands
// for: its allowed IPs name no node, and its endpoint's host is that node's.
const NodeData* downPeer(const inspector::WireGuardPeer& peer, const ClusterData& data) {
  // The endpoint is the only link to a node that has no wg0 address, so without one there is
  // nothing to look up.
  if (peer.Endpoint.empty()) return nullptr;
  for (const auto& [host, node] : data.Nodes) {
    if (!node.WireGuard || node.WireGuard->WgIP.empty()) continue;
    for (const std::string& cidr : peer.AllowedIPs) {
      // The allowed IPs cover a node that has an address, so the peer stands for that node and not
      // for one that is down.
      if (contains(cidr, node.WireGuard->WgIP)) return nullptr;
    }
  }
  const std::string host = peer.Endpoint.substr(0, peer.Endpoint.rfind(':'));
  for (const auto& [h, node] : data.Nodes) {
    if (node.WireGuard && !node.WireGuard->InterfaceUp && node.Reached == true && h == host)
      return &node;
  }
  return nullptr;
}

const std::string& printed(const Shows& shows, const NodeData& node) {
  // Static because the function returns a reference: a host without recorded text needs an empty
  // string that outlives the call.
  static const std::string none;
  const auto it = shows.find(node.Node.Host);
  return it == shows.end() ? none : it->second;
}

// Appends one node's results in a fixed order: interface, peer count, then handshakes. A wg0 that
// is down or text that cannot be read ends the sequence early. The caller must have checked that
// node.WireGuard is set, since it is dereferenced at once.
void wireGuardOf(const NodeData& node, const ClusterData& data, const Shows& shows,
                 std::vector<CheckResult>& out) {
  const std::string name = node.Node.Name();
  const inspector::WireGuardData& wg = *node.WireGuard;
  constexpr std::string_view up = "wireguard.interface", up_name = "WireGuard interface up";
  constexpr std::string_view count_id = "wireguard.peer_count",
                             count_name = "WireGuard peer count matches cluster";
  if (!wg.InterfaceUp && !printed(shows, node).empty()) {
    out.push_back(make(
        inspector::Fail, up, up_name, name,
        fmt::format("wg0 has no IPv4 address: the probe printed {}", platform::Quote(wg.WgIP))));
    return;
  }
  if (!wg.InterfaceUp) {
    out.push_back(make(inspector::Fail, up, up_name, name,
                       "wg0 has no IPv4 address, or sudo wg show wg0 failed"));
    return;
  }
  out.push_back(make(inspector::Pass, up, up_name, name, "wg0 up at " + wg.WgIP));
  const std::optional<std::vector<inspector::WireGuardPeer>> peers =
      parseShow(printed(shows, node));
  if (!peers) {
    out.push_back(make(inspector::Skip, count_id, count_name, name, "could not read wg show wg0"));
    return;
  }
  // Subtracts the node itself. With a selection the count comes from the environment instead of
  // data.Nodes, because a peer list also holds nodes that were not selected.
  const std::size_t others = (data.Selection ? data.Selection->Environment : data.Nodes.size()) - 1;
  out.push_back(
      make(peers->size() == others ? inspector::Pass : inspector::Fail, count_id, count_name, name,
           fmt::format("{} peers, {} other nodes in the environment", peers->size(), others)));
  std::vector<CheckResult> each;
  for (const inspector::WireGuardPeer& peer : *peers) {
    each.push_back(handshakeOf(peer, name, data));
    // Only a warning or failure is put down to the far side's wg0; a passing handshake keeps its
    // result even if that node is down. The age is mentioned when known, as in "for 241 s".
    if (each.back().Status != inspector::StatusPass) {
      if (const NodeData* down = downPeer(peer, data)) {
        const std::string since = peer.HandshakeAge && !peer.HandshakeAhead
                                      ? fmt::format(" for {} s", *peer.HandshakeAge)
                                      : std::string();
        each.back() =
            make(inspector::Skip, "wireguard.handshake", "WireGuard peer handshake recent", name,
                 fmt::format("no handshake with {}{}: its wg0 is down", down->Node.Name(), since));
      }
    }
    // Set last because make builds a fresh result, so an element assigned before the replacement
    // above would be lost.
    each.back().Element = peer.PublicKey;
  }
  appendBounded(out, std::move(each), "peers");
}

// Checks ordered pairs: A lacking a peer for B and B lacking one for A are separate results. Nodes
// that are down, not reached, without an address or with unreadable text are left out on both
// sides, so nobody is blamed for missing them.
std::vector<CheckResult> meshOf(const ClusterData& data, const Shows& shows) {
  constexpr std::string_view id = "wireguard.mesh", name = "WireGuard peers cover every node";
  struct Member {
    const NodeData* node;
    std::vector<inspector::WireGuardPeer> peers;
  };
  std::vector<Member> members;
  for (const NodeData* node : inspector::InventoryOrder(data)) {
    if (!node->WireGuard || !node->WireGuard->InterfaceUp || node->WireGuard->WgIP.empty())
      continue;
    if (node->Reached == false) continue;
    std::optional<std::vector<inspector::WireGuardPeer>> peers = parseShow(printed(shows, *node));
    if (peers) members.push_back({node, std::move(*peers)});
  }
  std::vector<CheckResult> out;
  if (members.size() < 2) {
    out.push_back(
        make(inspector::Skip, id, name, "", "fewer than two nodes with wg0 up to compare"));
    return out;
  }
  bool complete = true;
  for (const Member& a : members) {
    std::vector<CheckResult> missing;
    for (const Member& b : members) {
      // Compares nodes, not addresses, so two nodes sharing a wg0 address are still checked
      // against each other.
      if (a.node == b.node) continue;
      const std::string& ip = b.node->WireGuard->WgIP;
      const bool found = std::any_of(a.peers.begin(), a.peers.end(), [&](const auto& p) {
        return std::any_of(p.AllowedIPs.begin(), p.AllowedIPs.end(),
                           [&](const std::string& cidr) { return contains(cidr, ip); });
      });
      if (!found) {
        missing.push_back(make(inspector::Fail, id, name, a.node->Node.Name(),
                               fmt::format("no peer for {} ({})", b.node->Node.Name(), ip)));
        missing.back().Element = b.node->Node.Name();
      }
    }
    // Must run before the next line moves missing away.
    complete = complete && missing.empty();
    appendBounded(out, std::move(missing), "nodes without a peer here");
  }
  if (complete) {
    out.push_back(make(inspector::Pass, id, name, "",
                       fmt::format("each of {} nodes has a peer for every other", members.size())));
  }
  return out;
}

// Node results come first, in inventory order, and the mesh results last; the test compares by
// position, so this order is part of what is checked. If no node has a WireGuard record the list
// is empty, without even a skipped mesh result.
std::vector<CheckResult> checkWireGuard(const ClusterData& data, const Shows& shows) {
  std::vector<CheckResult> out;
  for (const NodeData* node : inspector::InventoryOrder(data)) {
    if (node->WireGuard) wireGuardOf(*node, data, shows, out);
  }
  if (std::any_of(data.Nodes.begin(), data.Nodes.end(),
                  [](const auto& entry) { return entry.second.WireGuard.has_value(); })) {
    std::vector<CheckResult> mesh = meshOf(data, shows);
    out.insert(out.end(), mesh.begin(), mesh.end());
  }
  return out;
}

}  // namespace oracle

// What a generated mesh holds beyond a healthy one, each a share of the
// nodes or of their peers.
struct Faults {
  int nodes = 0;
  double missing = 0;  // peers left out
  double stale = 0;    // handshakes old, absent, or without keepalive
  double odd = 0;      // allowed IPs odd: wide, twice, IPv6, malformed, none
  double broken = 0;   // nodes down, not reached, unreadable or oddly addressed
  int big_peers = 0;   // extra peers on the first node
  // Records a selection whose counts differ from the number of nodes, to exercise the other source
  // of the expected peer count.
  bool selection = false;
};

std::string wgAddress(int i) { return fmt::format("10.7.{}.{}", i / 200, 1 + i % 200); }

// The forms fall into two groups for contains. Wide ranges cover several nodes and test which one
// names the peer; the /33, the empty list and the malformed address cover none, which also leaves
// the pair missing in the mesh.
std::string oddAllowedIPs(std::mt19937& rng, int j) {
  const std::string own = wgAddress(j);
  switch (rng() % 9) {
    case 0:
      return "10.7.0.0/24";  // covers a whole block of nodes
    case 1:
      return own + "/32, " + own + "/32";  // twice
    case 2:
      return "fd00::7/128, " + own + "/32";  // IPv6 first
    case 3:
      return own + "/33";  // no such prefix
    case 4:
      return "(none)";
    case 5:
      return " " + own + " /32";  // spaces inside
    case 6:
      return "0.0.0.0/0";  // everything
    case 7:
      return "10.7.0.16/28, 10.7.0.0/26";  // overlapping, out of order
    default:
      return "10.7.x.1/32";  // not an address
  }
}

// The healthy text is 65 s old with keepalive on. Not every stale variant is a bad result: "Now"
// and the two-hour-old handshake without keepalive both pass.
std::string handshakeLines(std::mt19937& rng, bool stale) {
  if (!stale)
    return "  latest handshake: 1 minute, 5 seconds ago\n  persistent keepalive: every 25 seconds\n";
  switch (rng() % 6) {
    case 0:
      return "  latest handshake: 4 minutes, 1 second ago\n  persistent keepalive: every 25 seconds\n";
    case 1:
      return "  latest handshake: 3 minutes, 30 seconds ago\n  persistent keepalive: every 25 seconds\n";
    case 2:
      return "  persistent keepalive: every 25 seconds\n";  // never
    case 3:
      return "  latest handshake: 2 hours ago\n";  // no keepalive
    case 4:
      return "  latest handshake: (System clock wound backward; connection problems may ensue.)\n"
             "  persistent keepalive: every 25 seconds\n";
    default:
      return "  latest handshake: Now\n  persistent keepalive: every 25 seconds\n";
  }
}

struct Mesh {
  ClusterData data;
  Shows shows;
};

// The mesh depends on the seed and on the sequence of draws from rng, so adding, removing or
// reordering a draw changes what every later step generates for the same seed.
Mesh generate(const Faults& f, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> share(0, 1);
  Mesh mesh;
  std::vector<NodeData> made;
  std::vector<std::string> hosts;
  for (int i = 0; i < f.nodes; ++i) hosts.push_back(fmt::format("192.0.2.{}", i));
  // Map order differs from inventory order.
  std::shuffle(hosts.begin(), hosts.end(), rng);
  for (int i = 0; i < f.nodes; ++i) {
    NodeData n;
    n.Node.User = "ops";
    n.Node.Host = fmt::format("192.0.2.{}", i);
    // The inventory line is the host's one-based place in the shuffled list, which makes it
    // independent of both the index and the map key.
    n.Node.Line = static_cast<std::size_t>(std::find(hosts.begin(), hosts.end(), n.Node.Host) -
                                           hosts.begin()) +
                  1;
    n.Reached = true;
    std::string show = "interface: wg0\n  public key: K=\n  listening port: 51820\n";
    const auto peer = [&](int j, const std::string& ips) {
      // Pads the number with zeros to 40 characters, so keys have equal length and differ only
      // near the end.
      show += fmt::format("\npeer: Key{:0>40}=\n", j);
      if (rng() % 7 != 0) {
        // At the node's own host, or elsewhere.
        show += j < f.nodes && rng() % 3 == 0
                    ? fmt::format("  endpoint: 192.0.2.{}:51820\n", j)
                    : fmt::format("  endpoint: 198.51.100.{}:51820\n", j % 250);
      }
      show += "  allowed ips: " + ips + "\n";
      show += handshakeLines(rng, share(rng) < f.stale);
      show += "  transfer: 1 MiB received, 2 MiB sent\n";
    };
    for (int j = 0; j < f.nodes; ++j) {
      // Skips the node itself without a draw; the peers left out at random are the missing pairs
      // meshOf should find.
      if (j == i || share(rng) < f.missing) continue;
      peer(j, share(rng) < f.odd ? oddAllowedIPs(rng, j) : wgAddress(j) + "/32");
    }
    if (i == 0) {
      for (int j = 0; j < f.big_peers; ++j) {
        // The offset keeps these keys apart from those of real nodes. Every thousandth extra peer
        // repeats a real node's address: with 30 nodes, j = 1000 gives node 10, 10.7.0.11. The
        // others match no node.
        peer(100000 + j, j % 1000 == 0 ? wgAddress(j % f.nodes) + "/32"
                                       : fmt::format("172.16.{}.{}/32", j / 250, j % 250));
      }
    }
    bool up = true, probed = true;
    std::string ip = wgAddress(i);
    if (share(rng) < f.broken) {
      switch (rng() % 8) {
        case 0:
          up = false;
          break;
        case 1:
          n.Reached = false;
          break;
        case 2:
          // "soon" is no duration, so parseShow rejects the whole text of this node.
          show += "\npeer: Z=\n  latest handshake: soon\n";
          break;
        case 3:
          // Two nodes then hold one address, so one peer covers both and is named after whichever
          // comes first in the map.
          ip = wgAddress((i + 1) % f.nodes);
          break;  // shares another's
        case 4:
          ip = "===X===";
          break;
        case 5:
          ip.clear();
          break;
        case 6:
          // wg0 down, as the probe reports it
          up = false;
          show.clear();
          ip.clear();
          break;
        default:
          // The node keeps no WireGuard record and so gets no results of its own, yet it still
          // counts towards the number of other nodes.
          probed = false;
          break;
      }
    }
    if (probed) {
      // The record and the oracle's text come from the same string, so both implementations judge
      // the same input.
      n.WireGuard = testsupport::WireGuardRecord(up, show, ip);
      mesh.shows[n.Node.Host] = show;
    }
    made.push_back(std::move(n));
  }
  // Inserted in an order of their own: the map's order is a third one.
  std::shuffle(made.begin(), made.end(), rng);
  ClusterData& data = mesh.data;
  for (NodeData& n : made) data.Nodes[n.Node.Host] = std::move(n);
  if (f.selection)
    data.Selection = inspector::NodeSelection{data.Nodes.size(), data.Nodes.size() + 3};
  return mesh;
}

// Joins the compared fields into one string, so a single assertion covers them and a mismatch
// prints both results in full.
std::string describe(const CheckResult& r) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r.ID, r.Name, r.Subsystem,
                     static_cast<int>(r.Severity), r.Status, r.Node, r.Message, r.Element);
}

TEST(WireGuardChecks, SameResultsAsTheChecksTheyReplaced) {
  const Faults meshes[] = {
      {.nodes = 6},
      {.nodes = 1},
      {.nodes = 40, .missing = 0.05, .stale = 0.1},
      {.nodes = 90, .missing = 0.8},  // many nodes miss more pairs than are listed
      {.nodes = 50, .odd = 0.3},
      {.nodes = 45, .missing = 0.1, .stale = 0.2, .odd = 0.1, .broken = 0.4, .selection = true},
      {.nodes = 30, .missing = 0.02, .odd = 0.05, .broken = 0.2, .big_peers = 2000},
  };
  unsigned seed = 1;
  std::size_t down = 0;  // results that name a peer's wg0 down: the generator exercises that rule
  for (const Faults& f : meshes) {
    // The seed advances with each round and is not reset between meshes, so the seven meshes use
    // seeds 1 to 14 and no two runs share one.
    for (int round = 0; round < 2; ++round, ++seed) {
      SCOPED_TRACE(fmt::format("{} nodes, seed {}", f.nodes, seed));
      const Mesh mesh = generate(f, seed);
      const ClusterData& data = mesh.data;
      const std::vector<CheckResult> want = oracle::checkWireGuard(data, mesh.shows);
      const std::vector<CheckResult> got = checks::CheckWireGuard(data);
      ASSERT_GT(want.size(), 0u);
      // Compares the common part before the sizes, so an extra or absent result shows up as the
      // first line that differs instead of just two unequal counts.
      const std::size_t common = std::min(want.size(), got.size());
      for (std::size_t i = 0; i < common; ++i) {
        ASSERT_EQ(describe(got[i]), describe(want[i])) << "result " << i;
      }
      ASSERT_EQ(got.size(), want.size());
      for (const CheckResult& r : got) down += r.Message.ends_with(": its wg0 is down") ? 1 : 0;
    }
  }
  // Without this the comparison could succeed on meshes where the rule for a peer's wg0 being down
  // was not reached at all.
  EXPECT_GT(down, 0u);
}

// A mesh of 500 nodes, one of them listing 85,000 peers: the checks it
// replaced took half a minute here, these a small part of a second.
TEST(WireGuardChecks, ALargeMeshIsJudgedInSeconds) {
  // Built before the clock starts, so only the checks are timed. Leaving out 1% of some 249,500
  // ordered pairs gives about five missing peers per node.
  const ClusterData data = generate({.nodes = 500, .missing = 0.01, .big_peers = 85000}, 7).data;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<CheckResult> results = checks::CheckWireGuard(data);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // One listed and one counting result at most per node and per check.
  EXPECT_LE(results.size(), 500u * (2 + 2 * (checks::kMaxResultsPerList + 1)) + 1);
}

}  // namespace
