/*
 * Decides which subsystems a run covers and lists its nodes in a repeatable order.
 */
#include "pkg/inspector/collector/records.h"

#include <algorithm>

namespace inspector {

bool SubsystemSelected(const std::vector<std::string>& subsystems, std::string_view name) {
  if (subsystems.empty()) return true;
  for (const std::string& s : subsystems) {
    if (s == name || s == kSubsystemAll) return true;
  }
  return false;
}

// The pointers lead into `data`, so they must not outlive it or its entries.
std::vector<const NodeData*> InventoryOrder(const ClusterData& data) {
  std::vector<const NodeData*> nodes;
  nodes.reserve(data.Nodes.size());
  for (const auto& [host, node] : data.Nodes) nodes.push_back(&node);
  std::sort(nodes.begin(), nodes.end(), [](const NodeData* a, const NodeData* b) {
    if (a->Node.Line != b->Node.Line) return a->Node.Line < b->Node.Line;
    // Equal lines need this tie-break: the map's order is unspecified and std::sort is not stable.
    return a->Node.Host < b->Node.Host;
  });
  return nodes;
}

}  // namespace inspector
