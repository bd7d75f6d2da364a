/*
 * Answers questions about the collection records without changing them: which subsystems are
 * selected, how a cut probe is worded, and in what order nodes are listed. The lookups hand out
 * pointers into the caller's records, so those records must outlive the results.
 */
#include "pkg/inspector/collector/records.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/platform/process.h"

namespace inspector {

bool SubsystemSelected(const std::vector<std::string>& subsystems, std::string_view name) {
  if (subsystems.empty()) return true;
  for (const std::string& s : subsystems) {
    // The match is exact, so "wg" in the list does not select "wireguard" here.
    if (s == name || s == kSubsystemAll) return true;
  }
  return false;
}

bool UnitRunning(std::string_view state) { return state == "active" || state == "reloading"; }

std::string_view ProbeDisplayName(std::string_view subsystem) {
  if (subsystem == kSubsystemRQLite) return "RQLite";
  if (subsystem == kSubsystemOlric) return "Olric";
  if (subsystem == kSubsystemIPFS) return "IPFS";
  if (subsystem == kSubsystemDNS) return "CoreDNS";
  if (subsystem == kSubsystemWireGuard) return "WireGuard";
  if (subsystem == kSubsystemSystem) return "host";
  return subsystem;
}

std::string IncompleteProbe::Message() const {
  // For a probe not run, CutProbe names the earlier one: IPFS skipped after RQLite was interrupted
  // gives "not run: RQLite probe interrupted".
  const std::string_view name = ProbeDisplayName(CutProbe.empty() ? Probe : CutProbe);
  std::string cause;
  switch (Cut) {
    case ProbeCut::kDeadline:
      cause = fmt::format("{} probe did not answer within the deadline", name);
      break;
    case ProbeCut::kOutputBound:
      // The shift turns bytes into whole MiB: 16777216 >> 20 is 16.
      cause = fmt::format("{} probe output exceeds {} MiB", name, platform::kMaxOutputBytes >> 20);
      break;
    case ProbeCut::kInterrupted:
      cause = fmt::format("{} probe interrupted", name);
      break;
    case ProbeCut::kNoCommand:
      cause = fmt::format("{} probe: the login shell did not run the commands", name);
      break;
    case ProbeCut::kProbeLimit:
      // The RQLite probe's requests are what its limit bounds.
      cause =
          fmt::format("{} {} did not answer within {} s", name,
                      name == ProbeDisplayName(kSubsystemRQLite) ? "API" : "probe", Limit.count());
      break;
  }
  return NotRun ? "not run: " + cause : cause;
}

const IncompleteProbe* NodeData::IncompleteSection(std::string_view subsystem) const {
  for (const IncompleteProbe& probe : Incomplete) {
    // The pointer goes stale once Incomplete grows or is reassigned.
    if (probe.Probe == subsystem) return &probe;
  }
  return nullptr;
}

std::vector<const NodeData*> InventoryOrder(const ClusterData& data) {
  std::vector<const NodeData*> nodes;
  nodes.reserve(data.Nodes.size());
  for (const auto& [host, node] : data.Nodes) nodes.push_back(&node);
  std::sort(nodes.begin(), nodes.end(), [](const NodeData* a, const NodeData* b) {
    // Map iteration order is unspecified and std::sort is not stable, so nodes sharing a line need
    // the host, their map key, to get a fixed order.
    if (a->Node.Line != b->Node.Line) return a->Node.Line < b->Node.Line;
    return a->Node.Host < b->Node.Host;
  });
  return nodes;
}

}  // namespace inspector
