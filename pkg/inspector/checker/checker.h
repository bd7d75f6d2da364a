#pragma once
// Check results and the check runner. Checkers (CheckFunc) are registered by
// subsystem name in one process-wide registry during start-up; RunChecks
// calls the selected ones over the finished ClusterData and returns a new
// Results that the caller owns.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

using CheckFunc = std::function<std::vector<CheckResult>(const ClusterData&)>;

// The registry: subsystem name -> checker. Filled at start-up, read after.
std::unordered_map<std::string, CheckFunc>& SubsystemCheckers();

// Stores `fn` under `subsystem`, replacing an earlier registration.
void RegisterChecker(const std::string& subsystem, CheckFunc fn);

// A checker that runs only under --all-checks: selected when any of its
// names is (or, `always`, whatever the selection), after the registry's.
struct ExtraChecker {
  std::vector<std::string> names;
  CheckFunc fn;
  bool always = false;
};

// The --all-checks checkers in the order they run. Filled at start-up.
std::vector<ExtraChecker>& ExtraCheckers();

// Appends `checker`, replacing an earlier one with the same first name.
void RegisterExtraChecker(ExtraChecker checker);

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
  // Also run the extra checkers; then every result about a node that was
  // not reached over SSH, but the extra ones' of subsystem "ssh", becomes a
  // skip saying so (kNotReachedMessage) instead of blaming a service.
  bool all_checks = false;
};

inline constexpr std::string_view kNotReachedMessage = "not reached over SSH";
inline constexpr std::string_view kSubsystemSSH = "ssh";  // the SSH-reach results' subsystem

// Runs every registered checker that SubsystemSelected picks from
// `subsystems` (with the options' extra ones), appending their results, and
// measures the time taken.
Results RunChecks(const ClusterData& data, const std::vector<std::string>& subsystems,
                  const CheckOptions& options = {});

}  // namespace inspector
