#include "pkg/cli/messages.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/inspector/history/history.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/terminal_text.h"
#include "pkg/platform/unicode.h"

namespace cli {
namespace {

// The longest "Unreachable:" reason shown, in bytes before escaping; the
// whole of ssh's words is in --verbose.
constexpr std::size_t kMaxReasonBytes = 300;

// `reason` cut to kMaxReasonBytes (at a character boundary) and escaped,
// with "..." when cut.
std::string shownReason(std::string_view reason) {
  if (reason.size() <= kMaxReasonBytes) return platform::TerminalSafe(reason);
  std::size_t cut = kMaxReasonBytes;
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  return platform::TerminalSafe(reason.substr(0, cut)) + "...";
}

// The cause of a reason without the host and port: what follows its last
// ": " ("Connection refused" of "ssh: connect to host H port 22: Connection
// refused"), else all of it.
std::string_view causeOf(std::string_view reason) {
  const std::size_t colon = reason.rfind(": ");
  return colon == std::string_view::npos ? reason : reason.substr(colon + 2);
}

}  // namespace

// After the report: one line per node that a probe could not reach, with
// the first such probe and why, in inventory order; with two or more, a
// line before them counts the causes; with --verbose each is followed by
// ssh's whole standard error, escaped, a line each.
void printUnreachable(const std::vector<inspector::Node>& nodes, const inspector::ClusterData& data,
                      bool verbose, std::ostream& err) {
  std::set<std::string> seen;
  std::string lines;
  std::vector<std::pair<std::string, std::size_t>> causes;  // in order of first appearance
  std::size_t unreachable = 0;
  for (const inspector::Node& n : nodes) {
    if (!seen.insert(n.Host).second) continue;
    auto it = data.Nodes.find(n.Host);
    if (it == data.Nodes.end() || it->second.ConnectionFailures.empty()) continue;
    const inspector::ConnectionFailure& first = it->second.ConnectionFailures.front();
    ++unreachable;
    const std::string cause = shownReason(causeOf(first.Reason));
    auto counted =
        std::find_if(causes.begin(), causes.end(), [&](const auto& c) { return c.first == cause; });
    if (counted == causes.end()) {
      causes.emplace_back(cause, 1);
    } else {
      ++counted->second;
    }
    // The reason may be the node's own text: shown only through escapes.
    fmt::format_to(std::back_inserter(lines), "Unreachable: {} ({} probe): {}\n",
                   platform::TerminalSafe(it->second.Node.Name()),
                   platform::TerminalSafe(first.Probe), shownReason(first.Reason));
    if (verbose) {
      for (std::string_view line : platform::Split(first.Stderr, "\n")) {
        line = platform::TrimSpace(line);
        if (!line.empty())
          fmt::format_to(std::back_inserter(lines), "  {}\n", platform::TerminalSafe(line));
      }
    }
  }
  if (lines.empty()) return;
  std::string text;
  if (unreachable >= 2) {
    std::stable_sort(causes.begin(), causes.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> parts;
    for (const auto& [cause, count] : causes) parts.push_back(fmt::format("{} {}", cause, count));
    text = fmt::format("SSH failures on {} of {} nodes: {}\n", unreachable, seen.size(),
                       fmt::join(parts, ", "));
  }
  text += lines;
  try {
    err.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (const std::ios_base::failure&) {
  }
}

// After the "Unreachable:" lines: one line per node with a probe that did
// not complete, in inventory order, with each cut probe's cause and how
// many probes after it were not run.
void printIncomplete(const std::vector<inspector::Node>& nodes, const inspector::ClusterData& data,
                     std::ostream& err) {
  std::set<std::string> seen;
  std::string lines;
  for (const inspector::Node& n : nodes) {
    if (!seen.insert(n.Host).second) continue;
    auto it = data.Nodes.find(n.Host);
    if (it == data.Nodes.end() || it->second.Incomplete.empty()) continue;
    std::vector<std::string> causes;
    std::size_t not_run = 0;
    for (const inspector::IncompleteProbe& probe : it->second.Incomplete) {
      if (probe.NotRun) {
        ++not_run;
      } else {
        causes.push_back(probe.Message());
      }
    }
    if (not_run > 0) {
      causes.push_back(fmt::format("{} later probe{} not run", not_run, not_run == 1 ? "" : "s"));
    }
    fmt::format_to(std::back_inserter(lines), "Incomplete: {}: {}\n",
                   platform::TerminalSafe(it->second.Node.Name()), fmt::join(causes, "; "));
  }
  try {
    err.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  } catch (const std::ios_base::failure&) {
  }
}

// Last after the report: one line naming the subsystems that were
// collected on some node and that no checker of the run judged, with the
// way to judge them.
void printUnjudged(const std::vector<std::string>& subsystems, bool all_checks,
                   const inspector::ClusterData& data, std::ostream& err) {
  const std::vector<std::string> judged = history::JudgedSubsystems(subsystems, all_checks);
  const auto collected = [&data](auto section) {
    return std::any_of(data.Nodes.begin(), data.Nodes.end(), [section](const auto& entry) {
      return (entry.second.*section).has_value();
    });
  };
  const std::pair<std::string_view, bool> sections[] = {
      {inspector::kSubsystemRQLite, collected(&inspector::NodeData::RQLite)},
      {inspector::kSubsystemOlric, collected(&inspector::NodeData::Olric)},
      {inspector::kSubsystemIPFS, collected(&inspector::NodeData::IPFS)},
      {inspector::kSubsystemDNS, collected(&inspector::NodeData::DNS)},
      {inspector::kSubsystemWireGuard, collected(&inspector::NodeData::WireGuard)},
      {inspector::kSubsystemSystem, collected(&inspector::NodeData::System)},
  };
  std::vector<std::string_view> left;
  for (const auto& [name, present] : sections) {
    if (present && std::find(judged.begin(), judged.end(), name) == judged.end())
      left.push_back(name);
  }
  if (left.empty()) return;
  err << fmt::format(
      "Collected but not judged: {} (to judge: --all-checks, or all_checks = true in the "
      "expectations file)\n",
      fmt::join(left, ", "));
}

}  // namespace cli
