// The built tool under --watch over the simulated cluster: reports one
// after another behind time lines off a terminal, the screen redrawn with
// changed lines marked on a pseudo-terminal (script(1)), Ctrl-C during a
// run and between runs, --since and --save with every run, and memory that
// stays flat over a hundred runs.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "tests/sim/sim.h"
#include "tests/support/processes.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kInterrupted =
    "Interrupted: the report shows only what was collected before the stop\n";
const std::string kClearScreen = "\x1b[H\x1b[2J";

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// `text` with every time of a run ("2026-12-20T20:40:00Z") as "TIME" and
// every summary's duration as "(Xs)".
std::string masked(const std::string& text) {
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  static const std::regex duration(R"((Summary: [^\n]*)\(\d+\.\ds\))");
  return std::regex_replace(std::regex_replace(text, time, "TIME"), duration, "$1(Xs)");
}

// The built tool with --watch in the background, its standard output in a
// file (or, on a pseudo-terminal, the transcript of script(1)) that the
// test reads while it runs. Whatever of the run is still alive when the
// test ends is killed.
class Watch {
 public:
  Watch(const sim::Cluster& cluster, const std::vector<std::string>& args, bool terminal)
      : pidfile_(cluster.Root() + "/tool.pid"),
        output_(cluster.Root() + "/watch.out"),
        marker_("INSPECTOR_SIM_ROOT=" + cluster.Root()) {
    std::filesystem::remove(pidfile_);
    std::filesystem::remove(output_);
    std::string command =
        "echo $$ > " + shellQuote(pidfile_) + "; exec " + shellQuote(sim::InspectorBinary());
    for (const std::string& a : args) {
      command += ' ';
      command += shellQuote(a);
    }
    std::vector<std::string> argv;
    if (terminal) {
      argv = {"script", "-qfec", command, output_};
    } else {
      argv = {"sh", "-c", command + " > " + shellQuote(output_)};
    }
    std::vector<std::string> env = cluster.Env();
    env.push_back("NO_COLOR=1");
    tool_ = std::jthread([this, argv, env] {
      result_ = testsupport::Processes().Run(argv, env, platform::Deadline::After(3min));
    });
  }
  ~Watch() {
    if (tool_.joinable()) Stop(SIGKILL);
    for (pid_t left : Left()) kill(left, SIGKILL);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // What standard output holds so far.
  std::string Output() const { return testsupport::ReadFile(output_); }

  // Waits up to `limit` for `done` to hold of the output so far.
  bool WaitFor(const std::function<bool(const std::string&)>& done,
               std::chrono::seconds limit = 60s) const {
    for (auto since = Clock::now(); Clock::now() - since < limit;
         std::this_thread::sleep_for(50ms)) {
      if (done(Output())) return true;
    }
    return false;
  }

  pid_t Pid() const { return testsupport::WaitForPid(pidfile_, 20s); }

  // Sends `sig` to the tool and waits for it: how it ended, and how long
  // that took.
  platform::ProcessResult Stop(int sig) {
    const pid_t pid = Pid();
    if (pid > 0) kill(pid, sig);
    const auto sent = Clock::now();
    tool_.join();
    took_ = Clock::now() - sent;
    return result_;
  }

  Clock::duration Took() const { return took_; }

  // Processes of the run still alive.
  std::vector<pid_t> Left() const { return testsupport::ProcessesWithEnv(marker_); }

 private:
  std::string pidfile_, output_, marker_;
  platform::ProcessResult result_;
  Clock::duration took_{};
  std::jthread tool_;
};

// The reports of off-terminal output: the text after each time line, and
// the runs' numbers in order.
struct Reports {
  std::vector<std::string> texts;
  std::vector<int> numbers;
  std::string before;  // anything before the first time line
};

Reports splitReports(const std::string& out) {
  static const std::regex line(R"(--- Run (\d+) at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ---\n)");
  Reports r;
  auto it = std::sregex_iterator(out.begin(), out.end(), line);
  std::size_t end = out.size();
  std::vector<std::pair<std::size_t, std::size_t>> at;  // line start, line end
  for (; it != std::sregex_iterator(); ++it) {
    at.emplace_back(static_cast<std::size_t>(it->position()),
                    static_cast<std::size_t>(it->position() + it->length()));
    r.numbers.push_back(std::stoi((*it)[1]));
  }
  r.before = out.substr(0, at.empty() ? end : at.front().first);
  for (std::size_t i = 0; i < at.size(); ++i) {
    const std::size_t stop = i + 1 < at.size() ? at[i + 1].first : end;
    r.texts.push_back(out.substr(at[i].second, stop - at[i].second));
  }
  return r;
}

class WatchTest : public testing::Test {
 protected:
  void SetUp() override { cluster_ = sim::NewCluster("healthy"); }

  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> all = {
        "--config", cluster_->InventoryPath(), "--env", "devnet", "--subsystem", "rqlite"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // The standard output of one run without --watch.
  std::string oneRun(std::vector<std::string> extra) const {
    auto run = cluster_->RunTool(args(std::move(extra)));
    EXPECT_TRUE(run.OK()) << run.error().message;
    return run.OK() ? run.value().out : "";
  }

  std::unique_ptr<sim::Cluster> cluster_;
};

// Off a terminal every run's report follows the last behind a line with the
// run's number and time, each report what one run prints; SIGINT ends the
// watch with 130, after a partial report when it came during a run's
// collection, without that run's report when it came during its checks.
TEST_F(WatchTest, OffATerminalReportsFollowOneAnotherBehindTimeLines) {
  const std::string single = masked(oneRun({}));
  Watch watch(*cluster_, args({"--watch=1s"}), false);
  ASSERT_TRUE(watch.WaitFor([](const std::string& out) { return count(out, "--- Run ") >= 4; }))
      << watch.Output();
  const platform::ProcessResult r = watch.Stop(SIGINT);
  EXPECT_EQ(r.end, platform::ProcessEnd::kExited) << r.error;
  EXPECT_EQ(r.exit_status, 130) << r.err;

  const Reports reports = splitReports(watch.Output());
  EXPECT_EQ(reports.before, "");
  ASSERT_GE(reports.texts.size(), 4u);
  for (std::size_t i = 0; i < reports.numbers.size(); ++i)
    EXPECT_EQ(reports.numbers[i], int(i) + 1);
  // Every run printed the whole report, nothing more, unless the stop cut
  // the last one short.
  for (std::size_t i = 0; i + 1 < reports.texts.size(); ++i) {
    EXPECT_EQ(masked(reports.texts[i]), single) << "run " << i + 1;
  }
  const std::string& last = reports.texts.back();
  EXPECT_EQ(last.find('\x1b'), std::string::npos);
  if (r.err.empty()) {
    EXPECT_EQ(masked(last), single);
  } else if (r.err == "Interrupted while judging\n") {
    // The stop came while the checks ran: what came before them, no report.
    EXPECT_TRUE(single.starts_with(masked(last))) << last;
    EXPECT_EQ(last.find("\nSummary: "), std::string::npos) << last;
  } else {
    EXPECT_EQ(r.err.rfind(kInterrupted, 0), 0u) << r.err;
    EXPECT_NE(last.find("\nSummary: "), std::string::npos) << last;
  }
  EXPECT_TRUE(watch.Left().empty());
}

// SIGINT between runs exits at once without another report; during a run
// (a node hangs) that run's partial report comes first, as without
// --watch. Both exit 130 and leave nothing behind.
TEST_F(WatchTest, InterruptBetweenRunsExitsAtOnceDuringARunAfterItsReport) {
  {
    SCOPED_TRACE("between runs");
    Watch watch(*cluster_, args({"--watch=1h"}), false);
    ASSERT_TRUE(watch.WaitFor([](const std::string& out) {
      return out.find("\nSummary: ") != std::string::npos;
    })) << watch.Output();
    std::this_thread::sleep_for(300ms);  // the run's end, then the wait
    const platform::ProcessResult r = watch.Stop(SIGINT);
    EXPECT_EQ(r.exit_status, 130) << r.error << r.err;
    EXPECT_LT(watch.Took(), 15s) << "the wait was not cut short";
    EXPECT_EQ(r.err, "");
    const Reports reports = splitReports(watch.Output());
    ASSERT_EQ(reports.texts.size(), 1u) << watch.Output();
    EXPECT_EQ(masked(reports.texts[0]), masked(oneRun({})));
    EXPECT_TRUE(watch.Left().empty());
  }
  {
    SCOPED_TRACE("during a run");
    const std::string hung = "192.0.2.12";
    Watch watch(*cluster_, args({"--watch=1s"}), false);
    ASSERT_TRUE(watch.WaitFor([](const std::string& out) {
      return count(out, "\nSummary: ") >= 2;
    })) << watch.Output();
    ASSERT_TRUE(cluster_->ClearCalls().OK());
    ASSERT_TRUE(cluster_->MarkHanging(hung).OK());
    // Until a call of a run reaches the hung node: that run is stuck.
    bool stuck = false;
    for (auto since = Clock::now(); !stuck && Clock::now() - since < 20s;
         std::this_thread::sleep_for(50ms)) {
      auto calls = cluster_->CallsTo(hung);
      stuck = calls.OK() && !calls.value().empty();
    }
    ASSERT_TRUE(stuck) << watch.Output();
    ASSERT_TRUE(cluster_->WaitForHang(hung)) << watch.Output();
    const platform::ProcessResult r = watch.Stop(SIGINT);
    EXPECT_EQ(r.exit_status, 130) << r.error << r.err;
    EXPECT_LT(watch.Took(), 15s) << "the run went on after the signal";
    EXPECT_EQ(r.err.rfind(kInterrupted, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Unreachable: ubuntu@" + hung + " (rqlite probe): interrupted\n"),
              std::string::npos)
        << r.err;
    const Reports reports = splitReports(watch.Output());
    ASSERT_GE(reports.texts.size(), 3u) << watch.Output();
    const std::string& last = reports.texts.back();
    EXPECT_NE(last.find("\nSummary: "), std::string::npos) << "no partial report: " << last;
    EXPECT_NE(last, reports.texts.front());
    EXPECT_TRUE(watch.Left().empty());
  }
}

// The screens of a terminal's transcript: what follows each clear, up to
// the next run's progress line, with plain line ends, times and durations
// masked.
std::vector<std::string> screensOf(const std::string& transcript, bool mask = true) {
  std::vector<std::string> screens;
  for (std::size_t at = transcript.find(kClearScreen); at != std::string::npos;) {
    const std::size_t begin = at + kClearScreen.size();
    const std::size_t next = transcript.find(kClearScreen, begin);
    std::string screen = transcript.substr(begin, next == std::string::npos ? next : next - begin);
    screen = screen.substr(0, screen.find("\r\x1b[K"));
    screen = std::regex_replace(screen, std::regex("\r\n"), "\n");
    screens.push_back(mask ? masked(screen) : screen);
    at = next;
  }
  return screens;
}

// On a terminal each run clears the screen and draws a title line and the
// report in a gutter. Nodes that break between runs mark what they
// changed, a detail line under its own result even where another result
// shows the same text, and the marks stay on the lines that do not change
// again (the summary's duration changes); each failure says since which
// run's time it has failed.
TEST_F(WatchTest, OnATerminalEachRunRedrawsTheScreenAndMarksChangedLines) {
  const std::string fail13 = "FAIL [CRITICAL] RQLite HTTP endpoint responsive (root@192.0.2.13)";
  const std::string fail12 = "FAIL [CRITICAL] RQLite HTTP endpoint responsive (ubuntu@192.0.2.12)";
  Watch watch(*cluster_, args({"--watch=1s", "--only=fail,warn"}), true);
  ASSERT_TRUE(watch.WaitFor([](const std::string& out) { return count(out, kClearScreen) >= 2; }))
      << watch.Output();
  // A node breaks; once a run has shown it, a second one.
  const auto shownThenRuns = [](const std::string& line, std::size_t clears) {
    return [line, clears](const std::string& out) {
      const std::size_t first = out.find(line);
      return first != std::string::npos && count(out.substr(first), kClearScreen) >= clears;
    };
  };
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.13").OK());
  ASSERT_TRUE(watch.WaitFor(shownThenRuns(fail13, 1))) << watch.Output();
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.12").OK());
  ASSERT_TRUE(watch.WaitFor(shownThenRuns(fail12, 2))) << watch.Output();
  const platform::ProcessResult r = watch.Stop(SIGINT);
  EXPECT_EQ(r.end, platform::ProcessEnd::kExited) << r.error;
  EXPECT_EQ(r.exit_status, 130) << r.out;

  const std::vector<std::string> screens = screensOf(r.out);
  std::size_t first13 = 0, first12 = 0;
  while (first13 < screens.size() && screens[first13].find(fail13) == std::string::npos) ++first13;
  while (first12 < screens.size() && screens[first12].find(fail12) == std::string::npos) ++first12;
  ASSERT_GE(first13, 2u) << r.out;
  ASSERT_GT(first12, first13) << r.out;
  ASSERT_LT(first12 + 1, screens.size()) << r.out;
  // One clear per run, each right before the run's title.
  static const std::regex titles(R"(Run \d+ at )");
  EXPECT_EQ(static_cast<std::size_t>(std::distance(
                std::sregex_iterator(r.out.begin(), r.out.end(), titles), std::sregex_iterator())),
            screens.size())
      << r.out;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    EXPECT_EQ(screens[i].rfind("Run " + std::to_string(i + 1) + " at TIME, every 1s", 0), 0u)
        << screens[i];
  }

  const auto title = [](std::size_t index) {
    return "Run " + std::to_string(index + 1) +
           " at TIME, every 1s; * marks lines changed since run 1\n\n";
  };
  const std::string since = " (since TIME)";
  const std::string headline = "  Inspecting 3 devnet nodes [rqlite]...\n\n\n";
  const std::string rule =
      "======================================================================\n";
  const auto section = [](const std::string& gutter) {
    return gutter + "## RQLITE\n" + gutter +
           "----------------------------------------------------------------------\n";
  };
  const std::string curl = "    curl localhost:5001/status failed or returned error\n";
  const std::string refused = "(rqlite probe): ssh: connect to host 192.0.2.1";
  const std::string unreached13 =
      "Unreachable: root@192.0.2.13 " + refused + "3 port 22: Connection refused\n";
  EXPECT_EQ(screens[0], "Run 1 at TIME, every 1s\n\n" + headline +
                            "  60 results not shown (--only=fail,warn)\n\n  " + rule +
                            "  Summary: 60 passed, 0 failed, 0 warnings, 0 skipped (Xs)\n");
  EXPECT_EQ(screens[first13],
            title(first13) + headline + section("* ") + "*   " + fail13 + since + "\n* " + curl +
                "\n* 42 results not shown (--only=fail,warn)\n\n  " + rule +
                "* Summary: 42 passed, 1 failed, 0 warnings, 0 skipped (Xs)\n" + unreached13);
  const std::string both = "*   " + fail12 + since + "\n* " + curl + "*   " + fail13 + since +
                           "\n* " + curl + "\n* 18 results not shown (--only=fail,warn)\n\n  " +
                           rule;
  const std::string messages =
      "SSH failures on 2 of 3 nodes: Connection refused 2\n"
      "Unreachable: ubuntu@192.0.2.12 " +
      refused + "2 port 22: Connection refused\n" + unreached13;
  EXPECT_EQ(screens[first12], title(first12) + headline + section("* ") + both +
                                  "* Summary: 17 passed, 2 failed, 0 warnings, 1 skipped (Xs)\n" +
                                  messages);
  const std::string after =
      std::regex_replace(screens[first12 + 1], std::regex(R"(\n\* Summary: )"), "\n  Summary: ");
  EXPECT_EQ(after, title(first12 + 1) + headline + section("* ") + both +
                       "  Summary: 17 passed, 2 failed, 0 warnings, 1 skipped (Xs)\n" + messages);
  // Each failure's time is that of the first run that showed it.
  const std::vector<std::string> plain = screensOf(r.out, false);
  ASSERT_EQ(plain.size(), screens.size());
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  const auto timeOf = [](const std::string& text, const std::string& behind) {
    const std::size_t at = text.find(behind);
    std::smatch m;
    if (at == std::string::npos) return std::string("none");
    const std::string rest = text.substr(at + behind.size());
    return std::regex_search(rest, m, stamp) ? m.str() : std::string("none");
  };
  const std::string last = plain[first12 + 1];
  EXPECT_EQ(timeOf(last, fail13 + " (since "), timeOf(plain[first13], "Run ")) << last;
  EXPECT_EQ(timeOf(last, fail12 + " (since "), timeOf(plain[first12], "Run ")) << last;
  EXPECT_TRUE(watch.Left().empty());
}

// With --compact a check's line is marked when its counts change, and a
// line under it only for a result that changed: a node that fails while
// another goes on failing marks the check and its own line, not the
// other's, and the marks stay in the run after.
TEST_F(WatchTest, OnATerminalAFailureThatGoesOnIsNotMarkedWhenAnotherBegins) {
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.13").OK());
  Watch watch(*cluster_, args({"--watch=1s", "--compact", "--only=fail,warn"}), true);
  ASSERT_TRUE(watch.WaitFor([](const std::string& out) { return count(out, kClearScreen) >= 2; }))
      << watch.Output();
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.12").OK());
  const std::string node12 = "ubuntu@192.0.2.12: curl localhost:5001/status failed";
  ASSERT_TRUE(watch.WaitFor([&](const std::string& out) {
    const std::size_t first = out.find(node12);
    return first != std::string::npos && count(out.substr(first), kClearScreen) >= 2;
  })) << watch.Output();
  const platform::ProcessResult r = watch.Stop(SIGINT);
  EXPECT_EQ(r.exit_status, 130) << r.out;

  const std::vector<std::string> screens = screensOf(r.out);
  std::size_t first12 = 0;
  while (first12 < screens.size() && screens[first12].find(node12) == std::string::npos) ++first12;
  ASSERT_GE(first12, 2u) << r.out;
  ASSERT_LT(first12 + 1, screens.size()) << r.out;
  const auto screen = [](std::size_t index) {
    return "Run " + std::to_string(index + 1) +
           " at TIME, every 1s; * marks lines changed since run 1\n\n"
           "  Inspecting 3 devnet nodes [rqlite]...\n\n\n"
           "  ## RQLITE\n"
           "  ----------------------------------------------------------------------\n"
           "*   FAIL [CRITICAL] RQLite HTTP endpoint responsive (2 FAIL)\n"
           "*     ubuntu@192.0.2.12: curl localhost:5001/status failed or returned error "
           "(since TIME)\n"
           "      root@192.0.2.13: curl localhost:5001/status failed or returned error "
           "(since TIME or earlier)\n\n"
           "* 18 results not shown (--only=fail,warn)\n\n"
           "  ======================================================================\n"
           "* Summary: 17 passed, 2 failed, 0 warnings, 1 skipped (Xs)\n";
  };
  for (std::size_t i : {first12, first12 + 1}) {
    const std::string& drawn = screens[i];
    EXPECT_EQ(drawn.substr(0, drawn.find("SSH failures")), screen(i));
  }
  EXPECT_TRUE(watch.Left().empty());
}

// Off a terminal too each result that is not a pass says since which run's
// time it has held its status: a failure there from the first run "or
// earlier", one that came later since the run that first showed it.
TEST_F(WatchTest, EachFailureSaysSinceWhenItHasFailed) {
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.13").OK());
  Watch watch(*cluster_, args({"--watch=1s", "--only=fail"}), false);
  ASSERT_TRUE(watch.WaitFor([](const std::string& out) { return count(out, "--- Run ") >= 2; }))
      << watch.Output();
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.12").OK());
  const std::string fail12 = "FAIL [CRITICAL] RQLite HTTP endpoint responsive (ubuntu@192.0.2.12)";
  const std::string fail13 = "FAIL [CRITICAL] RQLite HTTP endpoint responsive (root@192.0.2.13)";
  ASSERT_TRUE(watch.WaitFor([&](const std::string& out) { return count(out, fail12) >= 3; }))
      << watch.Output();
  const platform::ProcessResult r = watch.Stop(SIGINT);
  EXPECT_EQ(r.exit_status, 130) << r.err;

  static const std::regex run(R"(--- Run (\d+) at (\S+) ---\n)");
  const std::string out = watch.Output();
  std::vector<std::string> times;  // each run's, in order
  for (auto it = std::sregex_iterator(out.begin(), out.end(), run); it != std::sregex_iterator();
       ++it) {
    times.push_back((*it)[2]);
  }
  const Reports reports = splitReports(out);
  ASSERT_EQ(reports.texts.size(), times.size());
  std::size_t first12 = reports.texts.size();
  for (std::size_t i = 0; i + 1 < reports.texts.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const std::string& text = reports.texts[i];
    EXPECT_NE(text.find("  " + fail13 + " (since " + times[0] + " or earlier)\n"),
              std::string::npos)
        << text;
    if (text.find(fail12) == std::string::npos) continue;
    if (first12 == reports.texts.size()) first12 = i;
    EXPECT_NE(text.find("  " + fail12 + " (since " + times[first12] + ")\n"), std::string::npos)
        << text;
  }
  EXPECT_GT(first12, 0u);
  EXPECT_LT(first12 + 2, reports.texts.size()) << out;
}

// --since compares every run with the one file, read at the start; --save
// writes the record of every run, replacing the last.
TEST_F(WatchTest, SinceComparesEveryRunWithItsFileAndSaveWritesEveryRun) {
  const std::string base = cluster_->Root() + "/base.json";
  const std::string record = cluster_->Root() + "/last.json";
  oneRun({"--save", base});
  Watch watch(*cluster_, args({"--watch=1s", "--since", base, "--save", record}), false);
  ASSERT_TRUE(watch.WaitFor([](const std::string& out) {
    return count(out, "\nNo changes since ") >= 2;
  })) << watch.Output();
  const std::string down = "192.0.2.13";
  ASSERT_TRUE(cluster_->MarkDown(down).OK());
  const std::string gone = "  node root@" + down + ": no longer reached\n";
  ASSERT_TRUE(watch.WaitFor([&](const std::string& out) { return count(out, gone) >= 2; }))
      << watch.Output();
  const platform::ProcessResult r = watch.Stop(SIGINT);
  EXPECT_EQ(r.exit_status, 130) << r.err;

  const Reports reports = splitReports(watch.Output());
  ASSERT_GE(reports.texts.size(), 4u);
  std::size_t changed = 0;
  for (std::size_t i = 0; i + 1 < reports.texts.size(); ++i) {
    const std::string& text = reports.texts[i];
    if (text.find(gone) != std::string::npos) {
      ++changed;
      EXPECT_NE(text.find("\nChanges since "), std::string::npos) << text;
    } else {
      EXPECT_EQ(changed, 0u) << "a run after the break compared with something else:\n" << text;
      EXPECT_NE(text.find("\nNo changes since "), std::string::npos) << text;
    }
  }
  EXPECT_GE(changed, 1u);
  // The record is the last finished run's: the node no longer reached.
  const nlohmann::json doc = nlohmann::json::parse(testsupport::ReadFile(record), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["nodes"]["reached"], nlohmann::json({"ubuntu@192.0.2.11", "ubuntu@192.0.2.12"}));
}

// A record that cannot be written (its directory gone after the watch
// began) is its error line after each run's report, and the watch goes on.
TEST_F(WatchTest, ASaveThatFailsIsSaidAfterEveryRunAndTheWatchGoesOn) {
  const std::string dir = cluster_->Root() + "/none";
  std::filesystem::create_directory(dir);
  Watch watch(*cluster_, args({"--watch=1s", "--save", dir + "/last.json"}), false);
  // The first record written, the directory goes while the watch waits.
  ASSERT_TRUE(watch.WaitFor([&](const std::string&) {
    return std::filesystem::exists(dir + "/last.json");
  })) << watch.Output();
  std::filesystem::remove_all(dir);
  const std::size_t runs = count(watch.Output(), "--- Run ");
  ASSERT_TRUE(watch.WaitFor([runs](const std::string& out) {
    return count(out, "--- Run ") >= runs + 3;
  })) << watch.Output();
  const platform::ProcessResult r = watch.Stop(SIGINT);
  EXPECT_EQ(r.exit_status, 130) << r.err;
  const std::string line = "Error writing --save " + dir + "/last.json: create temporary file in " +
                           dir + ": No such file or directory\n";
  std::string err = r.err;
  // A stop while the checks ran: that run wrote nothing.
  if (const std::string judging = "Interrupted while judging\n"; err.ends_with(judging)) {
    err.erase(err.size() - judging.size());
  }
  const std::size_t interrupted = err.find(kInterrupted);
  if (interrupted != std::string::npos) {
    EXPECT_NE(err.find("Not written to --save " + dir + "/last.json: the run was interrupted\n",
                       interrupted),
              std::string::npos)
        << err;
    err.erase(interrupted);
  }
  ASSERT_GE(count(err, line), 2u) << r.err;
  std::string repeated;
  for (std::size_t i = 0; i < count(err, line); ++i) repeated += line;
  EXPECT_EQ(err, repeated);
}

// A reader gone (a closed pipe, as after `| head -1`) ends the watch at
// the first report it cannot take, with status 1 and nothing left behind.
TEST_F(WatchTest, AClosedPipeEndsTheWatch) {
  const std::string fifo = cluster_->Root() + "/out.fifo";
  std::vector<std::string> argv = {
      "sh", "-c",
      "mkfifo \"$0\" && exec 3<>\"$0\" 4>\"$0\" 3<&- && rm \"$0\" && exec \"$@\" >&4 4>&-", fifo,
      sim::InspectorBinary()};
  for (const std::string& a : args({"--watch=1s"})) argv.push_back(a);
  const platform::ProcessResult r =
      testsupport::Processes().Run(argv, cluster_->Env(), platform::Deadline::After(30s));
  EXPECT_FALSE(r.deadline_exceeded) << "the watch went on";
  EXPECT_EQ(r.end, platform::ProcessEnd::kExited) << r.error;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testsupport::ProcessesWithEnv("INSPECTOR_SIM_ROOT=" + cluster_->Root()).empty());
}

// The command line is checked before anything runs.
TEST_F(WatchTest, WatchWithJSONIsACommandLineError) {
  auto run = cluster_->RunTool(args({"--watch=1s", "--format=json"}));
  ASSERT_TRUE(run.OK()) << run.error().message;
  EXPECT_EQ(run.value().exit_code, 2);
  EXPECT_EQ(run.value().out, "");
  EXPECT_EQ(run.value().err, "Error: --watch works only with --format=table, not \"json\"\n");
  auto calls = cluster_->Calls();
  ASSERT_TRUE(calls.OK());
  EXPECT_TRUE(calls.value().empty());
}

// The tool's resident memory in KiB (VmRSS), 0 when unknown.
long residentKiB(pid_t pid) {
  const std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\nVmRSS:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 7);
}

// Runs back to back on a terminal (where the previous run's lines are kept
// for the marks), with every check over 24 nodes, so that a run has many
// lines and the one-second minimum leaves the test short: the resident
// memory after the 20th run is within 1 MiB of that after the 5th.
// (Keeping every run's lines instead of the last's adds several MiB.)
TEST_F(WatchTest, MemoryStaysFlatOverManyRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "the sanitizers' allocators keep freed memory back: resident memory tells nothing here";
#endif
  std::vector<std::string> inventory = {"devnet|ubuntu@192.0.2.11||nameserver|keys/k1",
                                        "devnet|ubuntu@192.0.2.12|s3cret|node",
                                        "devnet|root@192.0.2.13||node|keys/k3"};
  for (int i = 14; i < 35; ++i) {
    const std::string host = "192.0.2." + std::to_string(i);
    ASSERT_TRUE(cluster_->CloneHost("192.0.2.13", host).OK());
    inventory.push_back("devnet|root@" + host + "||node|keys/k3");
  }
  ASSERT_TRUE(cluster_->WriteInventory(inventory).OK());
  Watch watch(
      *cluster_,
      {"--config", cluster_->InventoryPath(), "--env", "devnet", "--all-checks", "--watch=1s"},
      true);
  const pid_t pid = watch.Pid();
  ASSERT_GT(pid, 0);
  const auto runs = [](std::size_t n) {
    const std::string title = "Run " + std::to_string(n) + " at ";
    return [title](const std::string& out) { return out.find(title) != std::string::npos; };
  };
  constexpr std::size_t kFirst = 5, kLast = 20;
  ASSERT_TRUE(watch.WaitFor(runs(kFirst), 60s));
  const long first = residentKiB(pid);
  ASSERT_TRUE(watch.WaitFor(runs(kLast), 120s));
  const long last = residentKiB(pid);
  const platform::ProcessResult r = watch.Stop(SIGINT);
  EXPECT_EQ(r.exit_status, 130);
  ASSERT_GT(first, 0);
  EXPECT_LT(last - first, 1024) << "resident memory grew from " << first << " KiB after run "
                                << kFirst << " to " << last << " KiB after run " << kLast;
}

}  // namespace
