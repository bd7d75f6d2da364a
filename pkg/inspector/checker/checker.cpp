#include "pkg/inspector/checker/checker.h"

#include <unordered_set>
#include <utility>

namespace inspector {

std::string_view String(Severity sev) {
  switch (sev) {
    case Severity::Low:
      return "LOW";
    case Severity::Medium:
      return "MEDIUM";
    case Severity::High:
      return "HIGH";
    case Severity::Critical:
      return "CRITICAL";
  }
  return "UNKNOWN";
}

namespace {

CheckResult make(std::string_view status, std::string id, std::string name, std::string subsystem,
                 std::string node, std::string msg, Severity sev) {
  return CheckResult{std::move(id),  std::move(name), std::move(subsystem), sev,
                     Status(status), std::move(msg),  std::move(node),      {}};
}

}  // namespace

CheckResult Pass(std::string id, std::string name, std::string subsystem, std::string node,
                 std::string msg, Severity sev) {
  return make(StatusPass, std::move(id), std::move(name), std::move(subsystem), std::move(node),
              std::move(msg), sev);
}

CheckResult Fail(std::string id, std::string name, std::string subsystem, std::string node,
                 std::string msg, Severity sev) {
  return make(StatusFail, std::move(id), std::move(name), std::move(subsystem), std::move(node),
              std::move(msg), sev);
}

CheckResult Warn(std::string id, std::string name, std::string subsystem, std::string node,
                 std::string msg, Severity sev) {
  return make(StatusWarn, std::move(id), std::move(name), std::move(subsystem), std::move(node),
              std::move(msg), sev);
}

CheckResult Skip(std::string id, std::string name, std::string subsystem, std::string node,
                 std::string msg, Severity sev) {
  return make(StatusSkip, std::move(id), std::move(name), std::move(subsystem), std::move(node),
              std::move(msg), sev);
}

std::optional<CheckResult> IncompleteResult(const NodeData& node, std::string_view probe,
                                            std::string id, std::string name, std::string subsystem,
                                            Severity sev) {
  const IncompleteProbe* incomplete = node.IncompleteSection(probe);
  if (!incomplete) return std::nullopt;
  return make(incomplete->NotRun ? StatusSkip : StatusFail, std::move(id), std::move(name),
              std::move(subsystem), node.Node.Name(), incomplete->Message(), sev);
}

const RoleExpectation* Expectations::RoleOf(const Node& node) const {
  for (const RoleExpectation& role : Roles) {
    if (role.Role == node.Role) return &role;
  }
  return nullptr;
}

bool Expectations::DeclaredNonVoter(const Node& node) const {
  const RoleExpectation* role = RoleOf(node);
  return role != nullptr && role->Voter == false;
}

Summary Results::Summary() const {
  inspector::Summary s;
  for (const CheckResult& r : Checks) {
    if (r.Status == StatusPass) {
      ++s.passed;
    } else if (r.Status == StatusFail) {
      ++s.failed;
    } else if (r.Status == StatusWarn) {
      ++s.warned;
    } else if (r.Status == StatusSkip) {
      ++s.skipped;
    }
  }
  return s;
}

std::vector<CheckResult> Results::Failures() const {
  std::vector<CheckResult> out;
  for (const CheckResult& r : Checks) {
    if (r.Status == StatusFail) out.push_back(r);
  }
  return out;
}

std::vector<Checker>& Checkers() {
  static std::vector<Checker> registry;
  return registry;
}

void RegisterChecker(Checker checker) {
  std::vector<Checker>& all = Checkers();
  for (Checker& known : all) {
    if (!known.names.empty() && !checker.names.empty() && known.names[0] == checker.names[0] &&
        known.all_checks_only == checker.all_checks_only) {
      known = std::move(checker);
      return;
    }
  }
  all.push_back(std::move(checker));
}

std::vector<const Checker*> SelectedCheckers(const std::vector<std::string>& subsystems,
                                             bool all_checks) {
  const auto selected = [&](const Checker& checker) {
    if (checker.always) return true;
    for (const std::string& name : checker.names) {
      if (SubsystemSelected(subsystems, name)) return true;
    }
    return false;
  };
  std::vector<const Checker*> out;
  for (const bool extra : {false, true}) {
    if (extra && !all_checks) break;
    for (const Checker& checker : Checkers()) {
      if (checker.all_checks_only == extra && selected(checker)) out.push_back(&checker);
    }
  }
  return out;
}

namespace {

void append(std::vector<CheckResult>& to, std::vector<CheckResult> found) {
  to.insert(to.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

// Every result about a node not reached becomes a skip that says so, but
// the SSH-reach results, which carry the cause.
void skipUnreached(const ClusterData& data, std::vector<CheckResult>& results) {
  std::unordered_set<std::string> unreached;  // display names
  for (const auto& [host, node] : data.Nodes) {
    if (node.Reached == false) unreached.insert(node.Node.Name());
  }
  if (unreached.empty()) return;
  for (CheckResult& r : results) {
    if (r.Node.empty() || r.Subsystem == kSubsystemSSH || !unreached.contains(r.Node)) continue;
    r.Status = Status(StatusSkip);
    r.Message = std::string(kNotReachedMessage);
  }
}

}  // namespace

Results RunChecks(const ClusterData& data, const std::vector<std::string>& subsystems,
                  const CheckOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  const Expectations& expect =
      options.expectations != nullptr ? *options.expectations : kNoExpectations;
  Results results;
  for (const Checker* checker : SelectedCheckers(subsystems, options.all_checks)) {
    append(results.Checks, checker->fn(data, expect));
  }
  if (options.all_checks) skipUnreached(data, results.Checks);
  results.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  return results;
}

}  // namespace inspector
