// The RQLite probe: one remote command fetches four answers of the node's
// local RQLite API (status, member list, readiness, debug variables), each
// behind a separator, so that one SSH connection carries all of them. The
// separator is fixed in a call of its own and random in a node's one call;
// either way the output is cut only where a separator ends a line.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

// What the command prints in place of a body when a request fails.
constexpr std::string_view kUnreachableMarker = R"("error":"unreachable")";

bool usable(std::string_view section) {
  return !section.empty() && section.find(kUnreachableMarker) == std::string_view::npos;
}

// The parts of `out` between the separators that end a line: `separator`
// followed by a line feed or by the end of the output. A body that does not
// end in a line feed puts the next separator at the end of its own last
// line. JSON holds no raw line feed, so a separator inside a value, such as
// a member's address, cuts nothing. Past the fifth separator nothing is read.
std::vector<std::string_view> rqliteSections(std::string_view out, std::string_view separator) {
  constexpr std::size_t kRead = 5;
  std::vector<std::string_view> sections;
  std::size_t start = 0;
  std::size_t at = out.find(separator);
  while (at != std::string_view::npos) {
    const std::size_t end = at + separator.size();
    if (end < out.size() && out[end] != '\n') {
      at = out.find(separator, at + 1);
      continue;
    }
    sections.push_back(out.substr(start, at - start));
    if (sections.size() == kRead) return sections;
    start = end;
    at = out.find(separator, end);
  }
  sections.push_back(out.substr(start));
  return sections;
}

}  // namespace

std::string rqliteSeparator(std::string_view token) {
  if (token.empty()) return std::string(kRQLiteSeparator);
  return "===INSPECTOR_SEP_" + std::string(token) + "===";
}

// Sections of the output, after the text before the first separator:
// status, member list, readiness body plus its "EXIT:" line, debug variables.
std::string rqliteCommand(std::string_view token) {
  return "\nSEP=\"" + rqliteSeparator(token) +
         "\"\n"
         "echo \"$SEP\"\n"
         "curl -sf http://localhost:5001/status 2>/dev/null || echo '{\"error\":\"unreachable\"}'\n"
         "echo \"$SEP\"\n"
         "curl -sf 'http://localhost:5001/nodes?nonvoters' 2>/dev/null || echo '{\"error\":\"unreachable\"}'\n"
         "echo \"$SEP\"\n"
         "curl -sf http://localhost:5001/readyz 2>/dev/null; echo \"EXIT:$?\"\n"
         "echo \"$SEP\"\n"
         "curl -sf http://localhost:5001/debug/vars 2>/dev/null || echo '{\"error\":\"unreachable\"}'\n";
}

const std::string kRQLiteCommand = rqliteCommand({});

RQLiteData rqliteFromResult(const SSHResult& run, std::string_view separator) {
  RQLiteData d;
  // A failed run that still printed something is read like a successful one.
  if (!run.OK() && run.Stdout.empty()) return d;

  const std::vector<std::string_view> sections = rqliteSections(run.Stdout, separator);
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

RQLiteData collectRQLite(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node,
                         std::string_view token) {
  return rqliteFromResult(ssh(deadline, node, rqliteCommand(token)), rqliteSeparator(token));
}

}  // namespace inspector
