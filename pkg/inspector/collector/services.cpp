// The service probes: Olric, IPFS with IPFS Cluster, CoreDNS, the WireGuard
// interface wg0 and the host. Each runs one fixed command over SSH; a failed
// run leaves its record in the zero state and its output is not looked at.
// A unit's state is read by UnitRunning alone, and wg0's address must be an
// IPv4 address, whatever else a node prints. The host's figures and the
// peers of wg0 are read here into typed records, once, in the parse step
// that a record's replay runs too.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

// What `systemctl is-active` printed, trimmed.
std::string printedState(const SSHResult& run) {
  return std::string(platform::TrimSpace(run.Stdout));
}

// Whether `text` is an IPv4 address in dotted decimal: four numbers of at
// most three digits, each 0-255.
bool ipv4Address(std::string_view text) {
  const std::vector<std::string_view> octets = platform::Split(text, ".");
  if (octets.size() != 4) return false;
  for (const std::string_view octet : octets) {
    if (octet.empty() || octet.size() > 3) return false;
    int value = 0;
    for (const char c : octet) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
  }
  return true;
}

// Reads one trimmed line of the host probe's output into `d`.
void readSystemLine(std::string_view line, SystemData& d) {
  if (line.starts_with("MEM:")) {
    d.Memory = parseFreeLine(line.substr(4));
  } else if (line.starts_with("DISK:")) {
    d.Disk = parseDfLine(line.substr(5));
  } else if (line.starts_with("UP:")) {
    const std::string_view boot = platform::TrimSpace(line.substr(3));
    d.Boot = boot == "unknown" ? std::string() : std::string(boot);
  } else if (const std::size_t colon = line.find(':');
             colon != std::string_view::npos && colon > 0) {
    // "unit:state"; the lone "inactive" lines of stopped units have no colon.
    d.Services.insert_or_assign(std::string(line.substr(0, colon)),
                                std::string(line.substr(colon + 1)));
  }
}

}  // namespace

std::optional<std::int64_t> parseWgDuration(std::string_view text) {
  text = platform::TrimSpace(text);
  if (text == "Now") return 0;
  static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
      {"year", 365 * 86400}, {"day", 86400}, {"hour", 3600}, {"minute", 60}, {"second", 1}};
  std::int64_t total = 0;
  for (std::string_view rest = text;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = platform::TrimSpace(rest.substr(0, comma));
    const std::size_t space = part.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<std::int64_t> n = platform::ParseNonNegative(part.substr(0, space));
    std::string_view unit = part.substr(space + 1);
    if (unit.ends_with('s')) unit.remove_suffix(1);
    const auto* known = std::find_if(std::begin(kUnits), std::end(kUnits),
                                     [&](const auto& u) { return u.first == unit; });
    if (!n || known == std::end(kUnits) || *n > (INT64_MAX - total) / known->second)
      return std::nullopt;
    total += *n * known->second;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return total;
}

std::optional<std::vector<WireGuardPeer>> parseWgShow(std::string_view text) {
  std::vector<WireGuardPeer> peers;
  bool interface = false;
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t eol = std::min(text.find('\n', from), text.size());
    const std::string_view line = platform::TrimSpace(text.substr(from, eol - from));
    from = eol + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = platform::TrimSpace(line.substr(colon + 1));
    if (key == "interface") {
      interface = true;
    } else if (!interface) {
      continue;
    } else if (key == "peer") {
      peers.push_back({std::string(value), {}, {}, {}, {}, false});
    } else if (peers.empty()) {
      continue;  // the interface's own lines
    } else if (key == "endpoint") {
      peers.back().Endpoint = std::string(value);
    } else if (key == "allowed ips") {
      if (value == "(none)") continue;
      for (std::string_view rest = value;;) {
        const std::size_t comma = rest.find(',');
        peers.back().AllowedIPs.emplace_back(platform::TrimSpace(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (key == "latest handshake") {
      if (!value.ends_with(" ago") && value != "Now") {
        // What wg prints for a handshake later than the node's clock.
        if (value.find("System clock wound backward") == std::string_view::npos)
          return std::nullopt;
        peers.back().HandshakeAhead = true;
        continue;
      }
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

std::optional<HostMemory> parseFreeLine(std::string_view fields) {
  const std::vector<std::string_view> f = platform::Split(fields, ",");
  if (f.size() != 3) return std::nullopt;
  const std::optional<std::int64_t> total = platform::ParseNonNegative(f[0]),
                                    used = platform::ParseNonNegative(f[1]);
  if (!total || !used || *total == 0 || *used > *total) return std::nullopt;
  return HostMemory{*total, *used};
}

std::optional<HostDisk> parseDfLine(std::string_view fields) {
  const std::vector<std::string_view> f = platform::Split(fields, ",");
  if (f.size() != 4 || !f[3].ends_with('%')) return std::nullopt;
  const std::optional<std::int64_t> percent =
      platform::ParseNonNegative(f[3].substr(0, f[3].size() - 1));
  if (!percent || *percent > 100) return std::nullopt;
  return HostDisk{std::string(platform::TrimSpace(f[0])), std::string(platform::TrimSpace(f[1])),
                  std::string(platform::TrimSpace(f[2])), *percent};
}

const std::string kOlricCommand = "systemctl is-active zelnar-olric 2>/dev/null";
const std::string kIPFSCommand =
    "systemctl is-active zelnar-ipfs 2>/dev/null && systemctl is-active zelnar-ipfs-cluster 2>/dev/null";
const std::string kDNSCommand = "systemctl is-active coredns 2>/dev/null";
// Prints the IPv4 addresses of wg0 and, only when there is one, the interface report.
const std::string kWireGuardCommand =
    R"(ip -4 addr show wg0 2>/dev/null | grep -oP 'inet \K[0-9.]+' && sudo wg show wg0 2>/dev/null)";

std::string systemCommand() {
  std::string cmd;
  for (const HostUnit& unit : kHostUnits) {
    cmd += fmt::format(
        R"cmd(echo "{0}:$(systemctl is-active {0} 2>/dev/null || echo inactive)" && )cmd",
        unit.name);
  }
  cmd += R"cmd(echo "MEM:$(free -m | awk '/Mem:/{print $2","$3","$4}')" && )cmd";
  cmd += R"cmd(echo "DISK:$(df -h / | awk 'NR==2{print $2","$3","$4","$5}')" && )cmd";
  cmd += R"cmd(echo "UP:$(uptime -s 2>/dev/null || echo unknown)")cmd";
  return cmd;
}

std::string limitedCommand(const std::string& command, std::chrono::seconds limit) {
  // Single-quoted for sh: each ' closes the quote, adds \' and reopens it.
  std::string quoted = "'";
  for (const char c : command) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  // TERM at the limit, KILL a second later; 124 when the limit ended it,
  // 137 when the KILL did.
  return fmt::format("timeout -k 1 {} sh -c {}", limit.count(), quoted);
}

OlricData olricFromResult(const SSHResult& run) {
  OlricData d;
  d.ServiceState = printedState(run);
  d.ServiceActive = run.OK() && UnitRunning(d.ServiceState);
  return d;
}

IPFSData ipfsFromResult(const SSHResult& run) {
  // The second unit is asked only when the first is running: one state a line.
  IPFSData d;
  const std::vector<std::string_view> lines =
      platform::Split(platform::TrimSpace(run.Stdout), "\n");
  if (!lines.empty()) d.DaemonState = std::string(platform::TrimSpace(lines[0]));
  if (lines.size() > 1) d.ClusterState = std::string(platform::TrimSpace(lines[1]));
  const bool both = run.OK() && lines.size() == 2;
  d.DaemonActive = both && UnitRunning(d.DaemonState);
  d.ClusterActive = both && UnitRunning(d.ClusterState);
  return d;
}

DNSData dnsFromResult(const SSHResult& run) {
  DNSData d;
  d.CoreDNSState = printedState(run);
  d.CoreDNSActive = run.OK() && UnitRunning(d.CoreDNSState);
  return d;
}

WireGuardData wireGuardFromResult(const SSHResult& run) {
  WireGuardData d;
  if (!run.OK()) return d;
  d.Printed = !run.Stdout.empty();
  const std::string_view out = run.Stdout;
  d.WgIP = std::string(platform::TrimSpace(out.substr(0, out.find('\n'))));
  d.InterfaceUp = ipv4Address(d.WgIP);
  if (d.InterfaceUp) d.Peers = parseWgShow(out);
  return d;
}

SystemData systemFromResult(const SSHResult& run) {
  SystemData d;
  if (!run.OK()) return d;
  for (const std::string_view line : platform::Split(run.Stdout, "\n")) {
    readSystemLine(platform::TrimSpace(line), d);
  }
  return d;
}

OlricData collectOlric(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node) {
  return olricFromResult(ssh(deadline, node, kOlricCommand));
}

IPFSData collectIPFS(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node) {
  return ipfsFromResult(ssh(deadline, node, kIPFSCommand));
}

DNSData collectDNS(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node) {
  return dnsFromResult(ssh(deadline, node, kDNSCommand));
}

WireGuardData collectWireGuard(const SSHCall& ssh, const platform::Deadline& deadline,
                               const Node& node) {
  return wireGuardFromResult(ssh(deadline, node, kWireGuardCommand));
}

SystemData collectSystem(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node) {
  return systemFromResult(ssh(deadline, node, systemCommand()));
}

}  // namespace inspector
