// The service and host probes' parsers over arbitrary output. The first
// byte chooses the call's exit status (even: 0), the rest is its output.
// What must hold: a failed call leaves its record in the zero state; a unit
// name is never empty and holds no ":", no line break reaches a value, the
// WireGuard address is the trimmed first line and counts only as four
// dotted numbers, and a unit runs exactly when "active" or "reloading" is
// printed.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/unicode.h"

namespace {

bool oneLine(std::string_view s) { return s.find('\n') == std::string_view::npos; }

bool running(std::string_view state) { return state == "active" || state == "reloading"; }

// Digits and exactly three dots: the least an IPv4 address is.
bool dottedQuad(std::string_view s) {
  std::size_t dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  inspector::SSHResult run;
  run.ExitCode = data[0] % 2 == 0 ? 0 : data[0];
  run.Stdout = std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool active = run.OK() && running(platform::TrimSpace(run.Stdout));

  FUZZ_CHECK(inspector::olricFromResult(run).ServiceActive == active);
  FUZZ_CHECK(inspector::dnsFromResult(run).CoreDNSActive == active);
  const inspector::IPFSData ipfs = inspector::ipfsFromResult(run);
  FUZZ_CHECK(oneLine(ipfs.DaemonState) && oneLine(ipfs.ClusterState));
  FUZZ_CHECK(!ipfs.DaemonActive || (run.OK() && running(ipfs.DaemonState)));
  FUZZ_CHECK(!ipfs.ClusterActive || (run.OK() && running(ipfs.ClusterState)));

  const inspector::WireGuardData wg = inspector::wireGuardFromResult(run);
  FUZZ_CHECK(!wg.InterfaceUp || (run.OK() && dottedQuad(wg.WgIP)));
  if (run.OK()) {
    FUZZ_CHECK(wg.Printed == !run.Stdout.empty());
    FUZZ_CHECK(oneLine(wg.WgIP) && platform::TrimSpace(wg.WgIP) == wg.WgIP);
    FUZZ_CHECK(run.Stdout.substr(0, run.Stdout.find('\n')).find(wg.WgIP) != std::string::npos);
  } else {
    FUZZ_CHECK(!wg.Printed && wg.WgIP.empty());
  }
  FUZZ_CHECK(!wg.Peers || wg.InterfaceUp);
  if (wg.Peers) {
    for (const inspector::WireGuardPeer& p : *wg.Peers) {
      FUZZ_CHECK(oneLine(p.PublicKey) && oneLine(p.Endpoint));
      FUZZ_CHECK(!p.HandshakeAge || *p.HandshakeAge >= 0);
      FUZZ_CHECK(!p.Keepalive || *p.Keepalive >= 0);
    }
  }

  const inspector::SystemData sys = inspector::systemFromResult(run);
  if (!run.OK()) {
    FUZZ_CHECK(sys.Services.empty() && !sys.Memory && !sys.Disk && sys.Boot.empty());
    return 0;
  }
  for (const auto& [unit, state] : sys.Services) {
    FUZZ_CHECK(!unit.empty() && unit.find(':') == std::string::npos);
    FUZZ_CHECK(oneLine(unit) && oneLine(state));
    FUZZ_CHECK(run.Stdout.find(unit + ":" + state) != std::string::npos);
  }
  FUZZ_CHECK(oneLine(sys.Boot) && platform::TrimSpace(sys.Boot) == sys.Boot);
  if (sys.Memory) {
    FUZZ_CHECK(sys.Memory->TotalMiB > 0 && sys.Memory->UsedMiB >= 0 &&
               sys.Memory->UsedMiB <= sys.Memory->TotalMiB);
  }
  if (sys.Disk) {
    FUZZ_CHECK(sys.Disk->UsedPercent >= 0 && sys.Disk->UsedPercent <= 100);
    FUZZ_CHECK(oneLine(sys.Disk->Size) && oneLine(sys.Disk->Used) && oneLine(sys.Disk->Available));
  }
  return 0;
}
