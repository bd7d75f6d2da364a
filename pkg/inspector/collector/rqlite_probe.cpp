// The RQLite probe: one remote command fetches four answers of the node's
// local RQLite API (status, member list, readiness, debug variables), each
// behind a separator line, so that one SSH connection carries all of them.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

constexpr std::string_view kSeparator = "===INSPECTOR_SEP===";
// What the command prints in place of a body when a request fails.
constexpr std::string_view kUnreachableMarker = R"("error":"unreachable")";

bool usable(std::string_view section) {
  return !section.empty() && section.find(kUnreachableMarker) == std::string_view::npos;
}

}  // namespace

// Sections of the output, after the text before the first separator:
// status, member list, readiness body plus its "EXIT:" line, debug variables.
const std::string kRQLiteCommand =
    "\nSEP=\"" + std::string(kSeparator) + "\"\n"
    "echo \"$SEP\"\n"
    "curl -sf http://localhost:5001/status 2>/dev/null || echo '{\"error\":\"unreachable\"}'\n"
    "echo \"$SEP\"\n"
    "curl -sf 'http://localhost:5001/nodes?nonvoters' 2>/dev/null || echo '{\"error\":\"unreachable\"}'\n"
    "echo \"$SEP\"\n"
    "curl -sf http://localhost:5001/readyz 2>/dev/null; echo \"EXIT:$?\"\n"
    "echo \"$SEP\"\n"
    "curl -sf http://localhost:5001/debug/vars 2>/dev/null || echo '{\"error\":\"unreachable\"}'\n";

RQLiteData rqliteFromResult(const SSHResult& run) {
  RQLiteData d;
  // A failed run that still printed something is read like a successful one.
  if (!run.OK() && run.Stdout.empty()) return d;

  const std::vector<std::string_view> sections = platform::Split(run.Stdout, kSeparator);
  if (sections.size() < 5) return d;

  d.StatusRaw = std::string(platform::TrimSpace(sections[1]));
  d.NodesRaw = std::string(platform::TrimSpace(sections[2]));
  const std::string_view readiness = platform::TrimSpace(sections[3]);
  d.DebugRaw = std::string(platform::TrimSpace(sections[4]));

  if (usable(d.StatusRaw)) {
    d.Responsive = true;
    d.Status = parseRQLiteStatus(d.StatusRaw, usable(d.DebugRaw) ? std::string_view(d.DebugRaw) : std::string_view());
  }
  if (usable(d.NodesRaw)) d.Nodes = parseRQLiteNodes(d.NodesRaw);
  d.Readyz = parseRQLiteReadyz(readiness);
  return d;
}

RQLiteData collectRQLite(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node) {
  return rqliteFromResult(ssh(deadline, node, kRQLiteCommand));
}

}  // namespace inspector
