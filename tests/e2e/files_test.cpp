// The built tool with --save and --since files that are not what a record
// needs: refused before any node is called, never replaced or read; the
// temporary file of --save removed when a signal ends the tool during the
// write, and a killed writer's left for the next --save to remove.

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/platform/fd.h"
#include "pkg/platform/process.h"
#include "tests/sim/sim.h"
#include "tests/support/processes.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Files : public testing::Test {
 protected:
  void SetUp() override { cluster_ = sim::NewCluster("healthy"); }

  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> all = {
        "--config", cluster_->InventoryPath(), "--env", "devnet", "--subsystem", "rqlite"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // A run that must end by itself within a minute (a tool blocked on a
  // FIFO fails the test instead of holding it up).
  platform::ProcessResult run(std::vector<std::string> extra,
                              std::vector<std::string> env = {}) const {
    std::vector<std::string> argv = {sim::InspectorBinary()};
    for (const std::string& a : args(std::move(extra))) argv.push_back(a);
    std::vector<std::string> all = cluster_->Env();
    all.insert(all.end(), env.begin(), env.end());
    return testsupport::Processes().Run(argv, all, platform::Deadline::After(1min));
  }

  void expectNoCalls() const {
    auto calls = cluster_->Calls();
    ASSERT_TRUE(calls.OK());
    EXPECT_TRUE(calls.value().empty()) << "a node was called";
  }

  std::unique_ptr<sim::Cluster> cluster_;
};

// Whatever is not a regular file, or a directory that takes no new file,
// fails the run before any node is called, and stays as it was.
TEST_F(Files, SaveRefusesWhatIsNotARegularFileBeforeTheRun) {
  const std::string dir = cluster_->Root() + "/out";
  std::filesystem::create_directory(dir);
  std::filesystem::create_directory(dir + "/sub");
  std::ofstream(dir + "/old.json") << "an older record";
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir + "/old.json", dir + "/link");
  struct Case {
    std::string target, why;
  };
  std::vector<Case> cases = {
      {dir + "/none/rec.json",
       "create temporary file in " + dir + "/none: No such file or directory"},
      {dir + "/fifo", "not a regular file (a FIFO)"},
      {dir + "/sub", "not a regular file (a directory)"},
      {dir + "/link",
       "a symbolic link; give the file it points to (the record would replace the link)"},
  };
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((dir + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    cases.push_back({dir + "/null", "not a regular file (a character device)"});
  }
  const std::vector<std::string> before = testsupport::NamesIn(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const platform::ProcessResult r = run({"--save", c.target});
    EXPECT_FALSE(r.deadline_exceeded);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error writing --save " + c.target + ": " + c.why + "\n");
  }
  expectNoCalls();
  EXPECT_EQ(testsupport::NamesIn(dir), before);
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((dir + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testsupport::ReadFile(dir + "/old.json"), "an older record");
  if (root) {
    ASSERT_EQ(::lstat((dir + "/null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  } else {
    GTEST_SKIP() << "not root: no device node made, that case not run";
  }
}

// A --since file that is no regular file, or larger than a record can be,
// is refused from what stat says, before it is opened (a FIFO would block
// the tool) and before any node is called.
TEST_F(Files, SinceRefusesWhatIsNotARegularFileUnread) {
  const std::string dir = cluster_->Root();
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::ofstream(dir + "/big.json") << "{";
  std::filesystem::resize_file(dir + "/big.json", std::uintmax_t{300} << 20);  // sparse
  struct Case {
    std::string file, why;
  };
  std::vector<Case> cases = {
      {dir + "/fifo", "not a regular file (a FIFO)"},
      {dir + "/big.json", "larger than 256 MiB"},
  };
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((dir + "/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    cases.push_back({dir + "/zero", "not a regular file (a character device)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const platform::ProcessResult r = run({"--since", c.file});
    EXPECT_FALSE(r.deadline_exceeded) << "the tool blocked";
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error reading --since " + c.file + ": " + c.why + "\n");
  }
  expectNoCalls();
  if (!root) GTEST_SKIP() << "not root: no device node made, that case not run";
}

// A signal while the record is being put in place (the tool held inside its
// rename by a preloaded fixture): SIGTERM, SIGHUP and a second SIGINT exit
// as ever and take the temporary file with them, the old record untouched.
// SIGKILL leaves it; the next --save to the same file removes it.
TEST_F(Files, ASignalDuringTheSaveLeavesNoTemporaryFile) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The fixture comes before the sanitizer's runtime in the preload order.
  const std::string asan_options = std::string("ASAN_OPTIONS=") +
                                   (asan != nullptr ? std::string(asan) + ":" : "") +
                                   "verify_asan_link_order=0";
  struct Case {
    int sig;
    bool twice;
  };
  for (const Case& c :
       {Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGINT, true}, Case{SIGKILL, false}}) {
    SCOPED_TRACE(std::string(sigabbrev_np(c.sig)) + (c.twice ? " twice" : ""));
    const std::string dir = cluster_->Root() + "/save-" + sigabbrev_np(c.sig);
    std::filesystem::create_directory(dir);
    const std::string record = dir + "/rec.json";
    std::ofstream(record) << "an older record";
    const std::string pidfile = dir + "/../tool.pid";
    std::vector<std::string> argv = {"sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pidfile,
                                     sim::InspectorBinary()};
    for (const std::string& a : args({"--save", record})) argv.push_back(a);
    std::vector<std::string> env = cluster_->Env();
    env.insert(env.end(), {"LD_PRELOAD=" + std::string(INSPECTOR_HOLD_RENAME),
                           "INSPECTOR_TEST_HOLD_RENAME=" + dir, asan_options});
    platform::ProcessResult r;
    std::jthread tool(
        [&] { r = testsupport::Processes().Run(argv, env, platform::Deadline::After(2min)); });
    bool held = false;
    for (auto since = Clock::now(); !held && Clock::now() - since < 30s;
         std::this_thread::sleep_for(20ms)) {
      held = std::filesystem::exists(dir + "/held");
    }
    const pid_t pid = testsupport::WaitForPid(pidfile, 5s);
    ASSERT_TRUE(held && pid > 0) << "the tool never reached its rename";
    ASSERT_EQ(kill(pid, c.sig), 0);
    if (c.twice) {
      std::this_thread::sleep_for(200ms);
      kill(pid, c.sig);
    }
    tool.join();
    std::filesystem::remove(dir + "/held");
    EXPECT_EQ(testsupport::ReadFile(record), "an older record");
    std::vector<std::string> names = testsupport::NamesIn(dir);
    if (c.sig != SIGKILL) {
      EXPECT_EQ(r.end, platform::ProcessEnd::kExited) << r.error << r.err;
      EXPECT_EQ(r.exit_status, 128 + c.sig) << r.err;
      EXPECT_EQ(names, std::vector<std::string>{"rec.json"});
      continue;
    }
    EXPECT_EQ(r.end, platform::ProcessEnd::kSignaled);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".rec.json.", 0), 0u) << names[0];
    const platform::ProcessResult next = run({"--save", record});
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_EQ(testsupport::NamesIn(dir), std::vector<std::string>{"rec.json"});
    EXPECT_NE(testsupport::ReadFile(record), "an older record");
  }
}

}  // namespace
