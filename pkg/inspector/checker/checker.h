#pragma once
// Check results and the check runner. Checkers (CheckFunc) are registered by
// subsystem name in one process-wide registry during start-up, which holds
// the one rule of which run selects which (SelectedCheckers); RunChecks
// calls the selected ones over the finished ClusterData, with what the
// operator expects of the cluster (Expectations: levels and roles, read
// from a file by pkg/inspector/expect), and returns a new Results that the
// caller owns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/collector/records.h"

namespace inspector {

enum class Severity : int { Low = 0, Medium = 1, High = 2, Critical = 3 };

// "LOW", "MEDIUM", "HIGH", "CRITICAL"; "UNKNOWN" for any other value.
std::string_view String(Severity sev);

// A check outcome: "pass", "fail", "warn" or "skip" (compared exactly).
using Status = std::string;
inline constexpr std::string_view StatusPass = "pass";
inline constexpr std::string_view StatusFail = "fail";
inline constexpr std::string_view StatusWarn = "warn";
inline constexpr std::string_view StatusSkip = "skip";

struct CheckResult {
  std::string ID;         // "rqlite.readyz"
  std::string Name;       // "Full readiness check"
  std::string Subsystem;  // "rqlite"
  inspector::Severity Severity = inspector::Severity::Low;
  inspector::Status Status;
  std::string Message;
  std::string Node;  // display name of the node; empty for cluster-wide results
  // For a check that gives one result per element of a list (a member, a
  // peer, a missing pair), that element's key, so that no two results of one
  // check on one node share their identity; empty for every other check.
  std::string Element;
};

// The four constructors; the node comes before the message.
CheckResult Pass(std::string id, std::string name, std::string subsystem, std::string node,
                 std::string msg, Severity sev);
CheckResult Fail(std::string id, std::string name, std::string subsystem, std::string node,
                 std::string msg, Severity sev);
CheckResult Warn(std::string id, std::string name, std::string subsystem, std::string node,
                 std::string msg, Severity sev);
CheckResult Skip(std::string id, std::string name, std::string subsystem, std::string node,
                 std::string msg, Severity sev);

struct Summary {
  int passed = 0;
  int failed = 0;
  int warned = 0;
  int skipped = 0;
};

struct Results {
  std::vector<CheckResult> Checks;       // checker after checker, each in its own order
  std::chrono::nanoseconds Duration{0};  // time taken by the check phase

  // Counts by status; results of any other status are counted nowhere.
  inspector::Summary Summary() const;
  // The results whose status is "fail", in list order.
  std::vector<CheckResult> Failures() const;
};

// ---- what the operator expects ----

// The levels of one check that compares a figure with limits; each check
// says how it compares (above, or from the level on), as documented.
struct Levels {
  std::uint64_t warn = 0;
  std::uint64_t fail = 0;
};

// The levels of every check that has them, today's documented values by
// default.
struct Thresholds {
  Levels commit_applied_gap{2, 100};        // a gap above warn warns, above fail fails
  Levels fsm_pending{0, 10};                // above warn warns, above fail fails
  std::uint64_t snapshot_gap_warn = 10000;  // from it on warns (without the node's threshold)
  Levels goroutines{200, 1000};             // from warn on warns, from fail on fails
  Levels heap_mb{500, 1000};                // rqlite.memory, in MB: likewise
  Levels apply_lag{136, 1032};              // above warn warns, above fail fails
  Levels index_gap{100, 1000};              // from warn on warns, from fail on fails
  double db_size_ratio_warn = 1.05;         // a ratio above it warns
  Levels memory_percent{90, 95};            // system.memory: above warn warns, above fail fails
  Levels disk_percent{80, 90};              // system.disk: likewise
};

// What the operator declared for the nodes of one inventory role; what is
// not declared keeps the checks' own rule.
struct RoleExpectation {
  std::string Role;  // matched exactly against Node::Role
  std::optional<bool> Voter;
  // The units that must run on the role's nodes (system.services), in place
  // of the built-in set.
  std::optional<std::vector<std::string>> Units;
  std::optional<bool> Nameserver;  // applied to Node::Nameserver before collection
};

struct Expectations {
  inspector::Thresholds Thresholds;
  std::vector<RoleExpectation> Roles;
  // Nodes of the whole environment (selected or not) whose role declares
  // them non-voters: the peer count of a voter leaves them out.
  std::size_t EnvironmentNonVoters = 0;

  // The declarations for `node`'s role, or null.
  const RoleExpectation* RoleOf(const Node& node) const;
  // True when `node`'s role declares it a non-voter.
  bool DeclaredNonVoter(const Node& node) const;
};

// No file: every check as documented.
inline const Expectations kNoExpectations{};

using CheckFunc = std::function<std::vector<CheckResult>(const ClusterData&, const Expectations&)>;

// One checker of the registry. It reports under its first name and is
// selected when any of its names is (SubsystemSelected) or, `always`,
// whatever the selection; one `all_checks_only` runs only under
// --all-checks.
struct Checker {
  std::vector<std::string> names;
  CheckFunc fn;
  bool all_checks_only = false;
  bool always = false;
  // The per-node checks it gives, in catalogue order: the series the
  // metrics keep on every node (SelectedNodeChecks).
  std::vector<std::string_view> node_checks{};
};

// The registry, in registration order. Filled at start-up, read after.
std::vector<Checker>& Checkers();

// Appends `checker`, replacing an earlier one with the same first name and
// the same `all_checks_only`.
void RegisterChecker(Checker checker);

// The one selection rule: the checkers a run over `subsystems` runs, with
// the --all-checks ones when `all_checks`, in the order they run: those of
// every run in registration order, then the --all-checks ones.
std::vector<const Checker*> SelectedCheckers(const std::vector<std::string>& subsystems,
                                             bool all_checks);

// The one rule for a probe that did not complete (NodeData::Incomplete),
// for every check that reads the probe's section: nullopt when the probe
// `probe` (a subsystem name) completed on `node`; else the result the check
// (`id`, `name`, `subsystem`, `sev`) gives about the node instead of judging
// the section: a failure with the cause for the probe that was cut, a skip
// with "not run: CAUSE" for one not run after it. One result per check and
// node, however many the section would have given.
std::optional<CheckResult> IncompleteResult(const NodeData& node, std::string_view probe,
                                            std::string id, std::string name, std::string subsystem,
                                            Severity sev);

struct CheckOptions {
  // Also run the --all-checks checkers; then every result about a node that was
  // not reached over SSH, but the extra ones' of subsystem "ssh", becomes a
  // skip saying so (kNotReachedMessage) instead of blaming a service.
  bool all_checks = false;
  // What the checkers are given; null: kNoExpectations.
  const Expectations* expectations = nullptr;
};

inline constexpr std::string_view kNotReachedMessage = "not reached over SSH";
inline constexpr std::string_view kSubsystemSSH = "ssh";  // the SSH-reach results' subsystem

// Runs the checkers SelectedCheckers picks for `subsystems` and the
// options' all_checks, appending their results, and measures the time
// taken.
Results RunChecks(const ClusterData& data, const std::vector<std::string>& subsystems,
                  const CheckOptions& options = {});

}  // namespace inspector
