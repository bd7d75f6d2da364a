#include "pkg/inspector/collector/records.h"

namespace inspector {

bool SubsystemSelected(const std::vector<std::string>& subsystems, std::string_view name) {
  if (subsystems.empty()) return true;
  for (const std::string& s : subsystems) {
    if (s == name || s == kSubsystemAll) return true;
  }
  return false;
}

}  // namespace inspector
