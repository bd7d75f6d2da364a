// The RQLite probe: one remote command fetches four answers of the node's
// local RQLite API (status, member list, readiness, debug variables), each
// behind a separator, so that one SSH connection carries all of them. The
// separator is fixed in a call of its own and random in a node's one call;
// either way the output is cut only where a separator ends a line.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

// What the command prints in place of a body when a request fails.
constexpr std::string_view kUnreachableMarker = R"("error":"unreachable")";
constexpr std::string_view kUnreachableFallback = R"({"error":"unreachable"})";
// In a node's one call: the line after the fallback with curl's exit status.
constexpr std::string_view kCurlStatusPrefix = "CURL:";
// curl's exit status for a request its -m ended.
constexpr int kCurlTimedOut = 28;

// What curl's exit status `code` means, for a curl that printed no line.
std::string curlMeaning(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kMeanings[] = {
      {"6", "could not resolve host"},   {"7", "failed to connect"},
      {"22", "HTTP error status"},       {"28", "timed out"},
      {"52", "empty reply from server"}, {"56", "failure receiving data"},
  };
  for (const auto& [status, meaning] : kMeanings) {
    if (code == status) return fmt::format("curl exit status {}: {}", code, meaning);
  }
  return fmt::format("curl exit status {}", code);
}

// `reason` without curl's " after N ms" ("Failed to connect to localhost
// port 5001 after 0 ms: ..."), so that the same failure reads the same in
// every run.
void withoutElapsed(std::string& reason) {
  constexpr std::string_view kAfter = " after ";
  constexpr std::string_view kMs = " ms";
  for (std::size_t at = reason.find(kAfter); at != std::string::npos;
       at = reason.find(kAfter, at + 1)) {
    std::size_t end = at + kAfter.size();
    while (end < reason.size() && reason[end] >= '0' && reason[end] <= '9') ++end;
    if (end > at + kAfter.size() && std::string_view(reason).substr(end).starts_with(kMs)) {
      reason.erase(at, end + kMs.size() - at);
      return;
    }
  }
}

// A failed request's section in a node's one call: "[body]curl: (N)
// TEXT\n\n" FALLBACK "\nCURL:N". Gives curl's line (else the meaning of its
// status) and leaves the fallback alone in `section`, as a call of its own
// has it; any other section is left as it is, with "".
std::string curlFailure(std::string& section) {
  const std::size_t fallback = section.rfind(kUnreachableFallback);
  if (fallback == std::string::npos) return {};
  const std::string_view tail =
      platform::TrimSpace(std::string_view(section).substr(fallback + kUnreachableFallback.size()));
  if (!tail.starts_with(kCurlStatusPrefix)) return {};
  const std::string_view code = platform::TrimSpace(tail.substr(kCurlStatusPrefix.size()));
  const std::string_view before =
      platform::TrimSpace(std::string_view(section).substr(0, fallback));
  const std::size_t line = before.rfind("curl: (");
  std::string reason = line == std::string_view::npos
                           ? curlMeaning(code)
                           : std::string(platform::TrimSpace(before.substr(line)));
  section = std::string(kUnreachableFallback);
  withoutElapsed(reason);
  return reason;
}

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
// In a node's one call (a token) a failed request's section is curl's own
// line, the fallback and "CURL:" with curl's exit status; the readiness
// body is followed by its "HTTP:" status line.
std::string rqliteCommand(std::string_view token, std::chrono::seconds limit) {
  if (!token.empty()) {
    const long long seconds = std::max<long long>(1, limit.count());
    const std::string member = fmt::format("timeout={}ms", seconds * 1000 / 2);
    return fmt::format(
        "\nSEP=\"{0}\"\n"
        "r() {{ curl -sSf -m {1} \"$1\" 2>&1 || {{ c=$?; printf '\\n{2}\\n{3}%s\\n' \"$c\"; "
        "[ \"$c\" != {4} ] || exit {5}; }}; }}\n"
        "echo \"$SEP\"\n"
        "r http://localhost:5001/status\n"
        "echo \"$SEP\"\n"
        "r 'http://localhost:5001/nodes?nonvoters&{6}'\n"
        "echo \"$SEP\"\n"
        "curl -sS -m {1} -w '\\n{7}%{{http_code}}\\n' 'http://localhost:5001/readyz?{6}' 2>&1; "
        "c=$?; echo \"EXIT:$c\"; [ \"$c\" != {4} ] || exit {5}\n"
        "echo \"$SEP\"\n"
        "r http://localhost:5001/debug/vars\n",
        rqliteSeparator(token), seconds, kUnreachableFallback, kCurlStatusPrefix, kCurlTimedOut,
        kProbeLimitStatus, member, kReadyzHTTPStatusPrefix);
  }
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

const std::string kRQLiteCommand = rqliteCommand({}, {});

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
  d.StatusError = curlFailure(d.StatusRaw);
  curlFailure(d.NodesRaw);
  curlFailure(d.DebugRaw);

  if (usable(d.StatusRaw)) {
    d.Responsive = true;
    d.Status = parseRQLiteStatus(
        d.StatusRaw, usable(d.DebugRaw) ? std::string_view(d.DebugRaw) : std::string_view());
  }
  if (usable(d.NodesRaw)) d.Nodes = parseRQLiteNodes(d.NodesRaw);
  d.Readyz = parseRQLiteReadyz(readiness);
  return d;
}

RQLiteData collectRQLite(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node,
                         std::string_view token) {
  return rqliteFromResult(ssh(deadline, node, rqliteCommand(token, {})), rqliteSeparator(token));
}

}  // namespace inspector
