#include "pkg/cli/version.h"

#include <fmt/format.h>

namespace cli {

std::string VersionLine() {
  if (kRevision[0] == '\0') return fmt::format("inspector {}\n", kVersion);
  return fmt::format("inspector {} (revision {})\n", kVersion, kRevision);
}

}  // namespace cli
