#include "pkg/inspector/ssh/ssh.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace inspector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const Node kKeyNode{"devnet", "deploy", "10.0.0.1", "", "node", "/home/op/.ssh/id_ed25519"};
const Node kPasswordNode{"devnet", "root", "10.0.0.2", "s3cr3t pass$word", "node", ""};

// Where the ssh and sshpass stand-ins live: the repository root comes from
// INSPECTOR_SOURCE_DIR (set by ctest), else from this file's own path.
std::optional<fs::path> standInDir() {
  const char* root = std::getenv("INSPECTOR_SOURCE_DIR");
  fs::path dir = root != nullptr ? fs::path(root) / "pkg/inspector/ssh/testdata"
                                 : fs::path(__FILE__).parent_path() / "testdata";
  if (fs::exists(dir / "ssh") && fs::exists(dir / "sshpass")) return dir;
  return std::nullopt;
}

// Puts freshly copied ssh/sshpass stand-ins first on PATH and points their
// records at a per-test directory. The copies get their execute bits here,
// whatever the checkout kept.
class RunSSHTest : public testing::Test {
 protected:
  void SetUp() override {
    std::optional<fs::path> source = standInDir();
    if (!source) {
      GTEST_SKIP() << "ssh stand-ins not found: set INSPECTOR_SOURCE_DIR to the repository root";
    }
    source_ = *source;
    std::string tmpl = (fs::temp_directory_path() / "ssh_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << "mkdtemp: " << std::strerror(errno);
    dir_ = tmpl;
    record_ = dir_ / "record";
    fs::create_directory(record_);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
    UseStandIns({"ssh", "sshpass"});
    setenv("FAKE_SSH_RECORD", record_.c_str(), 1);
    unsetenv("SSHPASS");
  }

  void TearDown() override {
    if (dir_.empty()) return;
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("FAKE_SSH_RECORD");
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Makes PATH start with a directory holding only the named stand-ins.
  void UseStandIns(const std::vector<std::string>& programs) {
    fs::path bin = dir_ / ("bin" + std::to_string(++bins_));
    fs::create_directory(bin);
    fs::copy_file(source_ / "record.sh", bin / "record.sh");
    for (const std::string& p : programs) {
      fs::copy_file(source_ / p, bin / p);
      fs::permissions(bin / p, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    }
    setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  }

  // The arguments after argv[0] that `program` was called with, if it ran.
  std::optional<std::vector<std::string>> Args(const std::string& program) const {
    fs::path rec = record_ / program;
    if (!fs::exists(rec / "argc")) return std::nullopt;
    int argc = std::atoi(testsupport::ReadFile(rec / "argc").c_str());
    std::vector<std::string> args;
    for (int i = 1; i <= argc; ++i) args.push_back(testsupport::ReadFile(rec / ("arg." + std::to_string(i))));
    return args;
  }

  // The SSHPASS value `program` saw, absent when it was not set.
  std::optional<std::string> SeenSSHPASS(const std::string& program) const {
    fs::path file = record_ / program / "SSHPASS";
    if (!fs::exists(file)) return std::nullopt;
    return testsupport::ReadFile(file);
  }

  bool NothingRan() const { return fs::is_empty(record_); }

  fs::path source_, dir_, record_;
  std::string saved_path_;
  int bins_ = 0;
};

std::vector<std::string> tail(const std::vector<std::string>& argv) {
  return std::vector<std::string>(argv.begin() + 1, argv.end());
}

TEST(SSHArgv, KeyLoginWinsOverPasswordAndPasswordNeverAppears) {
  Node both = kKeyNode;
  both.Password = "hunter2";
  Node neither = kPasswordNode;
  neither.Password = "";
  const std::vector<std::string> key_argv = {
      "ssh", "-n", "-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10",
      "-o", "BatchMode=yes", "-i", "/home/op/.ssh/id_ed25519", "deploy@10.0.0.1", "uptime"};
  const std::vector<std::string> password_argv = {
      "sshpass", "-e", "ssh", "-n", "-o", "StrictHostKeyChecking=accept-new",
      "-o", "ConnectTimeout=10", "root@10.0.0.2", "uptime"};

  EXPECT_EQ(SSHArgv(kKeyNode, "uptime"), key_argv);
  EXPECT_EQ(SSHArgv(both, "uptime"), key_argv);
  EXPECT_EQ(SSHArgv(kPasswordNode, "uptime"), password_argv);
  EXPECT_EQ(SSHArgv(neither, "uptime"), password_argv);
}

TEST_F(RunSSHTest, KeyLoginHandsTheCommandOverAsOneArgument) {
  Node both = kKeyNode;
  both.Password = "hunter2";
  const std::string command = "echo 'it''s' \"$((1 + 2))\" \"q\\\"q\"\necho \"second line\"";
  SSHResult r = RunSSH(platform::Deadline::After(30s), both, command);

  EXPECT_TRUE(r.OK()) << (r.Err ? r.Err->message : "") << " stderr: " << r.Stderr;
  EXPECT_EQ(r.Stdout, "its 3 q\"q\nsecond line");
  std::optional<std::vector<std::string>> args = Args("ssh");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->size(), 11u);  // twelve with argv[0]
  EXPECT_EQ(*args, tail(SSHArgv(both, command)));
  EXPECT_EQ(args->back(), command);
  // The password goes nowhere: no sshpass, no SSHPASS, no argument.
  EXPECT_FALSE(Args("sshpass"));
  EXPECT_FALSE(SeenSSHPASS("ssh"));
  for (const std::string& a : *args) EXPECT_EQ(a.find("hunter2"), std::string::npos) << a;
}

TEST_F(RunSSHTest, PasswordLoginPutsThePasswordOnlyInTheChildsSSHPASS) {
  for (const std::string& password : {std::string("s3cr3t pass$word"), std::string("")}) {
    SCOPED_TRACE("password \"" + password + "\"");
    fs::remove_all(record_);
    fs::create_directory(record_);
    Node node = kPasswordNode;
    node.Password = password;
    SSHResult r = RunSSH(platform::Deadline::After(30s), node, "echo ok");

    EXPECT_TRUE(r.OK()) << (r.Err ? r.Err->message : "") << " stderr: " << r.Stderr;
    EXPECT_EQ(r.Stdout, "ok");
    std::optional<std::vector<std::string>> args = Args("sshpass");
    ASSERT_TRUE(args);
    EXPECT_EQ(args->size(), 9u);  // ten with argv[0]
    EXPECT_EQ(*args, tail(SSHArgv(node, "echo ok")));
    EXPECT_EQ(SeenSSHPASS("sshpass"), password);
    EXPECT_EQ(std::getenv("SSHPASS"), nullptr);
    if (!password.empty()) {
      for (const std::string& a : *args) EXPECT_EQ(a.find(password), std::string::npos) << a;
    }
  }
}

TEST_F(RunSSHTest, ExitStatusOutputAndErrorMapping) {
  Node unreachable = kKeyNode;
  unreachable.Host = "unreachable.invalid";
  struct Case {
    std::string name;
    Node node;
    std::string command;
    std::int64_t exit_code;
    std::string err;  // "" for none
    std::string out;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"success", kKeyNode, "echo '  out  '; echo err >&2", 0, "", "out", "err"},
      {"white space only", kKeyNode, "printf ' \\t\\n \\r\\n'", 0, "", "", ""},
      {"remote status 3", kKeyNode, "echo three; exit 3", 3, "exit status 3", "three", ""},
      {"status 3 through sshpass", kPasswordNode, "echo three; exit 3", 3, "exit status 3",
       "three", ""},
      {"connection failure", unreachable, "true", 255, "exit status 255", "",
       "ssh: Could not resolve hostname unreachable.invalid: Name or service not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSHResult r = RunSSH(platform::Deadline::After(30s), c.node, c.command);
    EXPECT_EQ(r.ExitCode, c.exit_code);
    EXPECT_EQ(r.Err ? r.Err->message : "", c.err);
    EXPECT_EQ(r.OK(), c.err.empty());
    EXPECT_EQ(r.Stdout, c.out);
    EXPECT_EQ(r.Stderr, c.stderr_text);
    EXPECT_GT(r.Duration.count(), 0);
  }
}

TEST_F(RunSSHTest, DeadlineKillsEverythingTheCallStarted) {
  // Each command records the pid of its long sleeper.
  const std::string pidfile = (dir_ / "pid").string();
  struct Case {
    std::string name;
    Node node;
    std::string command;
    std::int64_t exit_code;
    std::string out;
  };
  const Case cases[] = {
      {"ssh still running", kKeyNode,
       "echo started; sleep 60 & echo $! > " + pidfile + "; wait", -1, "started"},
      {"ssh under sshpass still running", kPasswordNode,
       "echo started; sleep 60 & echo $! > " + pidfile + "; wait", -1, "started"},
      // ssh itself ended at once with status 0; what it left behind holds
      // the output pipes until the deadline.
      {"grandchild holds the pipes", kKeyNode, "sleep 60 & echo $! > " + pidfile + "; echo hi", 0,
       "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pidfile);
    auto start = Clock::now();
    SSHResult r = RunSSH(platform::Deadline::After(2s), c.node, c.command);
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(r.ExitCode, c.exit_code);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message, "deadline exceeded");
    EXPECT_FALSE(r.OK());
    EXPECT_EQ(r.Stdout, c.out);
    pid_t sleeper = std::atoi(testsupport::ReadFile(pidfile).c_str());
    ASSERT_GT(sleeper, 0) << "no pid recorded";
    EXPECT_TRUE(testsupport::ProcessGone(sleeper)) << "pid " << sleeper << " survived the deadline";
  }
}

TEST_F(RunSSHTest, NothingStartsWhenTheDeadlineHasPassed) {
  for (const Node& node : {kKeyNode, kPasswordNode}) {
    SSHResult r = RunSSH(platform::Deadline::After(-1s), node, "echo ran");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message, "deadline exceeded");
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_FALSE(r.OK());
  }
  EXPECT_TRUE(NothingRan());
}

TEST_F(RunSSHTest, MissingProgramIsAnErrorWithExitCodeZero) {
  struct Case {
    Node node;
    std::string present;  // the only stand-in on PATH
    std::string err;
  };
  const Case cases[] = {
      {kKeyNode, "sshpass", "start ssh: No such file or directory"},
      {kPasswordNode, "ssh", "start sshpass: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    UseStandIns({c.present});
    // Only the stand-in directory: the real programs must not be found.
    setenv("PATH", (dir_ / ("bin" + std::to_string(bins_))).c_str(), 1);
    SSHResult r = RunSSH(platform::Deadline::After(30s), c.node, "echo ran");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message, c.err);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_FALSE(r.OK());
  }
  EXPECT_TRUE(NothingRan());
}

TEST_F(RunSSHTest, TargetThatLooksLikeAnOptionIsRefused) {
  const fs::path marker = dir_ / "proxy-ran";
  Node key = kKeyNode;
  key.User = "-oProxyCommand=touch " + marker.string();
  Node password = kPasswordNode;
  password.User = key.User;
  for (const Node& node : {key, password}) {
    SSHResult r = RunSSH(platform::Deadline::After(30s), node, "echo ran");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message, "refusing login target \"" + node.Name() +
                                  "\": it begins with \"-\"");
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_FALSE(r.OK());
  }
  EXPECT_TRUE(NothingRan());
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ConnectionFailureReason, SSHsOwnWordsOrTheRunnersError) {
  struct Case {
    std::string what;
    std::int64_t exit_code;
    std::optional<std::string> err;
    std::string stderr_text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"reached", 0, std::nullopt, "", std::nullopt},
      {"remote command failed", 3, "exit status 3", "curl: (7) Failed", std::nullopt},
      {"sshpass status", 5, "exit status 5", "", std::nullopt},
      {"ended by a signal", -1, "signal: killed", "", std::nullopt},
      {"last non-empty line", 255, "exit status 255",
       "Warning: Permanently added 'h' to the list of known hosts.\n\n"
       "  Connection timed out during banner exchange  ",
       "Connection timed out during banner exchange"},
      {"single line", 255, "exit status 255", "Host key verification failed.",
       "Host key verification failed."},
      {"silent ssh", 255, "exit status 255", "", "exit status 255"},
      {"start failure", 0, "start sshpass: No such file or directory", "",
       "start sshpass: No such file or directory"},
      {"deadline before start", 0, "deadline exceeded", "", "deadline exceeded"},
      {"deadline while running", -1, "deadline exceeded", "half a line", "deadline exceeded"},
      {"deadline after an exit", 255, "deadline exceeded", "Connection refused", "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SSHResult r;
    r.ExitCode = c.exit_code;
    r.Stderr = c.stderr_text;
    if (c.err) r.Err = platform::Error{*c.err};
    EXPECT_EQ(ConnectionFailureReason(r), c.want);
  }
}

}  // namespace
}  // namespace inspector
