#include "pkg/cli/raw.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/platform/strings.h"
#include "pkg/platform/terminal_text.h"
#include "pkg/platform/unicode.h"

namespace cli {
namespace {

// The probes in the order they run on a node.
constexpr std::string_view kRawProbeOrder[] = {
    inspector::kSubsystemRQLite, inspector::kSubsystemOlric,     inspector::kSubsystemIPFS,
    inspector::kSubsystemDNS,    inspector::kSubsystemWireGuard, inspector::kSubsystemSystem,
};

// `text` with every `token` written as kRawToken.
std::string withoutToken(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  std::string out;
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token)) {
    out.append(text.substr(0, at)).append(kRawToken);
    text.remove_prefix(at + token.size());
  }
  return out.append(text);
}

// A group: what its nodes answered alike, and their names.
struct RawGroup {
  std::string state;  // after the probe's name in the header; "" for a whole answer of status 0
  std::string text;
  std::vector<std::string> names;
};

// Adds `name` to the group of (state, text), made at the end when new.
void addTo(std::vector<RawGroup>& groups, std::string state, std::string text, std::string name) {
  auto it = std::find_if(groups.begin(), groups.end(),
                         [&](const RawGroup& g) { return g.state == state && g.text == text; });
  if (it == groups.end()) {
    groups.push_back({std::move(state), std::move(text), {}});
    it = std::prev(groups.end());
  }
  it->names.push_back(std::move(name));
}

void appendGroup(std::string& out, std::string_view what, const RawGroup& g) {
  std::vector<std::string> names;
  for (const std::string& n : g.names) names.push_back(platform::TerminalSafe(n));
  const std::string count = g.names.size() > 1 ? fmt::format(" ({} nodes)", g.names.size()) : "";
  fmt::format_to(std::back_inserter(out), "== {}{}{}: {}\n", what, g.state, count,
                 fmt::join(names, ", "));
  if (g.text.empty()) return;
  for (std::string_view line : platform::Split(g.text, "\n")) {
    if (!line.empty()) out += "  " + platform::TerminalSafe(line);
    out += '\n';
  }
}

// The nodes of `nodes` in inventory order, each host once, with their
// records; a node without one is left out.
std::vector<const inspector::NodeData*> inventoryNodes(const std::vector<inspector::Node>& nodes,
                                                       const inspector::ClusterData& data) {
  std::set<std::string> seen;
  std::vector<const inspector::NodeData*> out;
  for (const inspector::Node& n : nodes) {
    if (!seen.insert(n.Host).second) continue;
    const auto it = data.Nodes.find(n.Host);
    if (it != data.Nodes.end()) out.push_back(&it->second);
  }
  return out;
}

// What ssh said of a login that failed: the standard error of its first
// failed call (else of its first answer: a wrong password with one call
// per probe is told by the node's reach alone), its lines trimmed; else
// the reason.
std::string loginWords(const inspector::NodeData& node,
                       const std::vector<RawAnswers::Answer>* answers) {
  std::string_view said;
  std::string reason = node.UnreachedReason;
  if (!node.ConnectionFailures.empty()) {
    said = node.ConnectionFailures.front().Stderr;
    reason = node.ConnectionFailures.front().Reason;
  } else if (answers != nullptr && !answers->empty()) {
    said = answers->front().stderr_text;
  }
  std::vector<std::string_view> lines;
  for (std::string_view line : platform::Split(said, "\n")) {
    line = platform::TrimSpace(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return reason;
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

inspector::AnswerHook RawAnswers::Hook() {
  return [this](const inspector::Node& node, std::string_view probe, std::string_view token,
                const inspector::SSHResult& result) {
    Answer answer{std::string(probe), withoutToken(result.Stdout, token), result.ExitCode,
                  result.Stderr};
    std::lock_guard lock(mu_);
    by_host_[node.Host].push_back(std::move(answer));
  };
}

std::string RenderRaw(const RawAnswers& answers, const std::vector<inspector::Node>& nodes,
                      const inspector::ClusterData& data) {
  std::lock_guard lock(answers.mu_);
  const std::vector<const inspector::NodeData*> order = inventoryNodes(nodes, data);
  std::vector<std::string_view> probes(std::begin(kRawProbeOrder), std::end(kRawProbeOrder));
  for (const auto& [host, list] : answers.by_host_) {
    for (const RawAnswers::Answer& a : list) {
      if (std::find(probes.begin(), probes.end(), a.probe) == probes.end())
        probes.push_back(a.probe);
    }
  }
  std::string out;
  for (std::string_view probe : probes) {
    std::vector<RawGroup> groups;
    for (const inspector::NodeData* node : order) {
      if (node->Reached == false) continue;  // among the login failures below
      const auto host = answers.by_host_.find(node->Node.Host);
      const RawAnswers::Answer* answer = nullptr;
      if (host != answers.by_host_.end()) {
        for (const RawAnswers::Answer& a : host->second) {
          if (a.probe == probe) answer = &a;
        }
      }
      std::string state;
      if (const inspector::IncompleteProbe* cut = node->IncompleteSection(probe)) {
        state = ", " + cut->Message();
      } else if (const auto failed = std::find_if(
                     node->ConnectionFailures.begin(), node->ConnectionFailures.end(),
                     [&](const inspector::ConnectionFailure& f) { return f.Probe == probe; });
                 failed != node->ConnectionFailures.end()) {
        state = ", not answered: " + failed->Reason;
      } else if (answer != nullptr && answer->exit_code != 0) {
        state = fmt::format(", exit status {}", answer->exit_code);
      }
      if (answer == nullptr && state.empty()) continue;  // not a probe of this node
      addTo(groups, platform::TerminalSafe(state), answer != nullptr ? answer->text : "",
            node->Node.Name());
    }
    for (const RawGroup& g : groups) appendGroup(out, probe, g);
  }
  std::vector<RawGroup> failed;
  for (const inspector::NodeData* node : order) {
    if (node->Reached != false) continue;
    const auto host = answers.by_host_.find(node->Node.Host);
    addTo(failed, "", loginWords(*node, host == answers.by_host_.end() ? nullptr : &host->second),
          node->Node.Name());
  }
  for (const RawGroup& g : failed) appendGroup(out, "login failed", g);
  return out;
}

bool EveryNodeAnswered(const std::vector<inspector::Node>& nodes,
                       const inspector::ClusterData& data) {
  for (const inspector::NodeData* node : inventoryNodes(nodes, data)) {
    if (node->Reached == false || !node->Incomplete.empty() || !node->ConnectionFailures.empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace cli
