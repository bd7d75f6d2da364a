#pragma once
// WireGuard records for the tests of the checks and reports, written as the
// probe's output: their peers are read from it as the WireGuard probe reads
// them, so that a fixture changed after it was made stays one report.

#include <optional>

#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/inspector/collector/records.h"

namespace testsupport {

// Peers from ShowRaw, as the probe fills them: only with wg0 up.
inline void ReadWireGuardPeers(inspector::WireGuardData& wg) {
  wg.Peers = wg.InterfaceUp ? inspector::parseWgShow(wg.ShowRaw) : std::nullopt;
}

inline void ReadWireGuardPeers(inspector::ClusterData& data) {
  for (auto& [host, node] : data.Nodes) {
    if (node.WireGuard) ReadWireGuardPeers(*node.WireGuard);
  }
}

}  // namespace testsupport
