// The service probes: Olric, IPFS with IPFS Cluster, CoreDNS, the WireGuard
// interface wg0 and the host. Each runs one fixed command over SSH; a failed
// run leaves its record in the zero state and its output is not looked at.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

// The units whose states the host probe reports, in command order.
constexpr std::string_view kSystemUnits[] = {
    "zelnar-node",         "zelnar-ipfs",          "zelnar-ipfs-cluster", "zelnar-olric",
    "zelnar-anyone-relay", "zelnar-anyone-client", "coredns",             "caddy",
};

bool printedActive(const SSHResult& run) {
  return run.OK() && platform::TrimSpace(run.Stdout) == "active";
}

// Reads one trimmed line of the host probe's output into `d`.
void readSystemLine(std::string_view line, SystemData& d) {
  if (line.starts_with("MEM:")) {
    d.MemoryRaw = std::string(line.substr(4));
  } else if (line.starts_with("DISK:")) {
    d.DiskRaw = std::string(line.substr(5));
  } else if (line.starts_with("UP:")) {
    d.UptimeRaw = std::string(line.substr(3));
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    // "unit:state"; the lone "inactive" lines of stopped units have no colon.
    d.Services.insert_or_assign(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
}

}  // namespace

const std::string kOlricCommand = "systemctl is-active zelnar-olric 2>/dev/null";
const std::string kIPFSCommand =
    "systemctl is-active zelnar-ipfs 2>/dev/null && systemctl is-active zelnar-ipfs-cluster 2>/dev/null";
const std::string kDNSCommand = "systemctl is-active coredns 2>/dev/null";
// Prints the IPv4 addresses of wg0 and, only when there is one, the interface report.
const std::string kWireGuardCommand =
    R"(ip -4 addr show wg0 2>/dev/null | grep -oP 'inet \K[0-9.]+' && sudo wg show wg0 2>/dev/null)";

std::string systemCommand() {
  std::string cmd;
  for (std::string_view unit : kSystemUnits) {
    cmd += fmt::format(R"cmd(echo "{0}:$(systemctl is-active {0} 2>/dev/null || echo inactive)" && )cmd", unit);
  }
  cmd += R"cmd(echo "MEM:$(free -m | awk '/Mem:/{print $2","$3","$4}')" && )cmd";
  cmd += R"cmd(echo "DISK:$(df -h / | awk 'NR==2{print $2","$3","$4","$5}')" && )cmd";
  cmd += R"cmd(echo "UP:$(uptime -s 2>/dev/null || echo unknown)")cmd";
  return cmd;
}

OlricData olricFromResult(const SSHResult& run) {
  OlricData d;
  d.ServiceActive = printedActive(run);
  return d;
}

IPFSData ipfsFromResult(const SSHResult& run) {
  // The second unit is asked only when the first is active, so success means both are.
  IPFSData d;
  d.DaemonActive = run.OK();
  d.ClusterActive = d.DaemonActive;
  return d;
}

DNSData dnsFromResult(const SSHResult& run) {
  DNSData d;
  d.CoreDNSActive = printedActive(run);
  return d;
}

WireGuardData wireGuardFromResult(const SSHResult& run) {
  WireGuardData d;
  if (!run.OK()) return d;
  d.InterfaceUp = true;
  d.ShowRaw = run.Stdout;
  const std::string_view out = run.Stdout;
  d.WgIP = std::string(platform::TrimSpace(out.substr(0, out.find('\n'))));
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
