#include "pkg/inspector/checker/checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/inspector/checks/rqlite.h"

namespace {

using inspector::CheckResult;
using inspector::ClusterData;
using inspector::Severity;

// The registry is process-wide: every test starts from an empty one and
// leaves the previous contents in place when it ends.
class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = inspector::Checkers();
    inspector::Checkers().clear();
  }
  void TearDown() override { inspector::Checkers() = saved_; }

 private:
  std::vector<inspector::Checker> saved_;
};

// A checker that returns one result naming the subsystem and the tag.
inspector::CheckFunc tagged(const std::string& subsystem, const std::string& tag) {
  return [=](const ClusterData&, const inspector::Expectations&) {
    return std::vector<CheckResult>{
        inspector::Pass(subsystem + ".probe", "Probe", subsystem, "", tag, Severity::Low)};
  };
}

std::set<std::string> subsystemsIn(const inspector::Results& results) {
  std::set<std::string> out;
  for (const CheckResult& r : results.Checks) out.insert(r.Subsystem);
  return out;
}

TEST_F(RegistryTest, SelectionIsExactWithAllAsWildcard) {
  inspector::RegisterChecker({{"rqlite"}, tagged("rqlite", "r")});
  inspector::RegisterChecker({{"olric"}, tagged("olric", "o")});
  struct Case {
    std::vector<std::string> subsystems;
    std::set<std::string> ran;
  };
  const std::vector<Case> cases = {
      {{}, {"rqlite", "olric"}},
      {{"all"}, {"rqlite", "olric"}},
      {{"ipfs", "all"}, {"rqlite", "olric"}},
      {{"rqlite"}, {"rqlite"}},
      {{"olric"}, {"olric"}},
      {{"RQLITE"}, {}},
      {{" rqlite"}, {}},
      {{""}, {}},
      {{"ipfs", "wireguard"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.subsystems));
    EXPECT_EQ(subsystemsIn(inspector::RunChecks(ClusterData{}, c.subsystems)), c.ran);
  }
}

TEST_F(RegistryTest, OnlyRQLiteRegisteredSelection) {
  checks::RegisterRQLite();
  ASSERT_EQ(inspector::SelectedCheckers({}, false).size(), 1u);
  ASSERT_EQ(inspector::SelectedCheckers({}, false)[0]->names, std::vector<std::string>{"rqlite"});
  const std::vector<std::vector<std::string>> runs = {{}, {"all"}, {"olric", "all"}, {"rqlite"}};
  for (const auto& subsystems : runs) {
    SCOPED_TRACE(testing::PrintToString(subsystems));
    const inspector::Results results = inspector::RunChecks(ClusterData{}, subsystems);
    ASSERT_EQ(results.Checks.size(), 1u);
    EXPECT_EQ(results.Checks[0].ID, "rqlite.cross_node");
    EXPECT_EQ(results.Checks[0].Message, "only 0 node(s) with RQLite data, need >=2");
  }
  const std::vector<std::vector<std::string>> none = {{"RQLITE"}, {""}, {"olric"}};
  for (const auto& subsystems : none) {
    SCOPED_TRACE(testing::PrintToString(subsystems));
    EXPECT_TRUE(inspector::RunChecks(ClusterData{}, subsystems).Checks.empty());
  }
}

TEST_F(RegistryTest, ResultsKeepCheckerOrderAndDurationIsMeasured) {
  inspector::RegisterChecker(
      {{"slow"}, [](const ClusterData&, const inspector::Expectations&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         return std::vector<CheckResult>{
             inspector::Pass("slow.a", "A", "slow", "", "1", Severity::Low),
             inspector::Fail("slow.b", "B", "slow", "", "2", Severity::High),
             inspector::Warn("slow.c", "C", "slow", "", "3", Severity::Medium)};
       }});
  const inspector::Results results = inspector::RunChecks(ClusterData{}, {});
  ASSERT_EQ(results.Checks.size(), 3u);
  EXPECT_EQ(results.Checks[0].ID, "slow.a");
  EXPECT_EQ(results.Checks[1].ID, "slow.b");
  EXPECT_EQ(results.Checks[2].ID, "slow.c");
  EXPECT_GE(results.Duration, std::chrono::milliseconds(20));

  EXPECT_TRUE(inspector::RunChecks(ClusterData{}, {"other"}).Checks.empty());
}

TEST_F(RegistryTest, SecondRegistrationReplacesTheFirst) {
  inspector::RegisterChecker({{"rqlite"}, tagged("rqlite", "first")});
  inspector::RegisterChecker({{"rqlite"}, tagged("rqlite", "second")});
  const inspector::Results results = inspector::RunChecks(ClusterData{}, {"rqlite"});
  ASSERT_EQ(results.Checks.size(), 1u);
  EXPECT_EQ(results.Checks[0].Message, "second");
}

TEST(Results, SummaryAndFailures) {
  const inspector::Summary empty = inspector::Results{}.Summary();
  EXPECT_EQ(std::vector<int>({empty.passed, empty.failed, empty.warned, empty.skipped}),
            std::vector<int>({0, 0, 0, 0}));
  EXPECT_TRUE(inspector::Results{}.Failures().empty());

  inspector::Results results;
  results.Checks = {
      inspector::Pass("a.1", "n", "a", "", "p", Severity::Low),
      inspector::Fail("a.2", "n", "a", "", "f1", Severity::High),
      inspector::Warn("a.3", "n", "a", "", "w", Severity::Low),
      inspector::Skip("a.4", "n", "a", "", "s", Severity::Low),
      inspector::Fail("a.5", "n", "a", "", "f2", Severity::Low),
  };
  CheckResult odd = inspector::Pass("a.6", "n", "a", "", "x", Severity::Low);
  odd.Status = "PASS";
  results.Checks.push_back(odd);
  odd.Status = "unknown";
  results.Checks.push_back(odd);

  const inspector::Summary s = results.Summary();
  EXPECT_EQ(s.passed, 1);
  EXPECT_EQ(s.failed, 2);
  EXPECT_EQ(s.warned, 1);
  EXPECT_EQ(s.skipped, 1);
  const std::vector<CheckResult> failures = results.Failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].Message, "f1");
  EXPECT_EQ(failures[1].Message, "f2");
}

TEST(Results, ConstructorsTakeNodeBeforeMessage) {
  using Ctor =
      CheckResult (*)(std::string, std::string, std::string, std::string, std::string, Severity);
  const std::vector<std::pair<Ctor, std::string>> cases = {{inspector::Pass, "pass"},
                                                           {inspector::Fail, "fail"},
                                                           {inspector::Warn, "warn"},
                                                           {inspector::Skip, "skip"}};
  for (const auto& [make, status] : cases) {
    const CheckResult r = make("x.id", "Title", "x", "root@h", "k=v", Severity::High);
    EXPECT_EQ(r.Status, status);
    EXPECT_EQ(r.ID, "x.id");
    EXPECT_EQ(r.Name, "Title");
    EXPECT_EQ(r.Subsystem, "x");
    EXPECT_EQ(r.Node, "root@h");
    EXPECT_EQ(r.Message, "k=v");
    EXPECT_EQ(r.Severity, Severity::High);
  }
}

TEST(Severity, Text) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "LOW"}, {1, "MEDIUM"}, {2, "HIGH"}, {3, "CRITICAL"}, {4, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(inspector::String(static_cast<Severity>(value)), text) << value;
  }
}

}  // namespace
