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

#include "tests/sim/sim.h"
#include "tests/support/test_support.h"

namespace inspector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const Node kKeyNode{"devnet", "deploy", "10.0.0.1", "", "node", "/home/op/.ssh/id_ed25519"};
const Node kPasswordNode{"devnet", "root", "10.0.0.2", "s3cr3t pass$word", "node", ""};

// Puts the simulator's ssh/sshpass stand-ins first on PATH, with two empty
// simulated hosts that accept any login; a host without a directory (such
// as "unreachable.invalid") does not resolve. Calls are read back in the
// simulator's one record format.
class RunSSHTest : public testing::Test {
 protected:
  void SetUp() override {
    auto made = sim::Cluster::Create("healthy");
    ASSERT_TRUE(made.ok()) << made.error().message;
    cluster_ = std::move(made).value();
    for (const Node& n : {kKeyNode, kPasswordNode}) {
      const sim::Status added = cluster_->AddHost(n.Host);
      ASSERT_TRUE(added.ok()) << added.message();
    }
    const sim::Status active = cluster_->Activate();
    ASSERT_TRUE(active.ok()) << active.message();
    dir_ = cluster_->Root();
    unsetenv("SSHPASS");
  }

  void TearDown() override {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }

  // Makes PATH hold only a directory with the named stand-ins.
  void UseOnlyStandIns(const std::vector<std::string>& programs) {
    fs::path bin = dir_ / ("bin" + std::to_string(++bins_));
    fs::create_directory(bin);
    const fs::path source = fs::path(sim::SimDir()) / "bin";
    fs::copy_file(source / "record.sh", bin / "record.sh");
    for (const std::string& p : programs) fs::copy_file(source / p, bin / p);
    setenv("PATH", bin.c_str(), 1);
  }

  std::vector<sim::Call> Calls() const {
    auto calls = cluster_->Calls();
    EXPECT_TRUE(calls.ok()) << calls.error().message;
    return calls.ok() ? calls.value() : std::vector<sim::Call>{};
  }

  // The one call recorded so far (failing the test when there is not exactly one).
  std::optional<sim::Call> OnlyCall() const {
    std::vector<sim::Call> calls = Calls();
    EXPECT_EQ(calls.size(), 1u);
    if (calls.size() != 1) return std::nullopt;
    return calls[0];
  }

  bool NothingRan() const { return Calls().empty(); }

  std::unique_ptr<sim::Cluster> cluster_;
  fs::path dir_;
  int bins_ = 0;
};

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
  std::optional<sim::Call> call = OnlyCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->argv.size(), 12u);
  EXPECT_EQ(call->argv, SSHArgv(both, command));
  EXPECT_EQ(call->argv.back(), command);
  // The password goes nowhere: no sshpass, no SSHPASS, no argument.
  EXPECT_EQ(call->argv[0], "ssh");
  EXPECT_FALSE(call->sshpass.has_value());
  for (const std::string& a : call->argv) EXPECT_EQ(a.find("hunter2"), std::string::npos) << a;
}

TEST_F(RunSSHTest, PasswordLoginPutsThePasswordOnlyInTheChildsSSHPASS) {
  for (const std::string& password : {std::string("s3cr3t pass$word"), std::string("")}) {
    SCOPED_TRACE("password \"" + password + "\"");
    ASSERT_TRUE(cluster_->ClearCalls().ok());
    Node node = kPasswordNode;
    node.Password = password;
    SSHResult r = RunSSH(platform::Deadline::After(30s), node, "echo ok");

    EXPECT_TRUE(r.OK()) << (r.Err ? r.Err->message : "") << " stderr: " << r.Stderr;
    EXPECT_EQ(r.Stdout, "ok");
    std::optional<sim::Call> call = OnlyCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->argv.size(), 10u);
    EXPECT_EQ(call->argv, SSHArgv(node, "echo ok"));
    EXPECT_EQ(call->argv[0], "sshpass");
    EXPECT_EQ(call->sshpass, password);
    EXPECT_EQ(std::getenv("SSHPASS"), nullptr);
    if (!password.empty()) {
      for (const std::string& a : call->argv) EXPECT_EQ(a.find(password), std::string::npos) << a;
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
      // Killed at the limit, nothing of the output kept: a probe reads it
      // as a failed call, not as a partial answer.
      {"endless output", kKeyNode, "echo '{\"store\":'; exec yes", -1, "output exceeds 16 MiB", "",
       ""},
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
  // Each command records the pid of its long sleeper in its own file.
  const auto pidfile = [&](int i) { return (dir_ / ("pid" + std::to_string(i))).string(); };
  struct Case {
    std::string name;
    Node node;
    std::string command;
    std::int64_t exit_code;
    std::string out;
  };
  const Case cases[] = {
      {"ssh still running", kKeyNode,
       "echo started; sleep 60 & echo $! > " + pidfile(0) + "; wait", -1, "started"},
      {"ssh under sshpass still running", kPasswordNode,
       "echo started; sleep 60 & echo $! > " + pidfile(1) + "; wait", -1, "started"},
      // ssh itself ended at once with status 0; what it left behind holds
      // the output pipes until the deadline.
      {"grandchild holds the pipes", kKeyNode, "sleep 60 & echo $! > " + pidfile(2) + "; echo hi", 0,
       "hi"},
  };
  // The cases wait for their deadlines at the same time, each in its own
  // thread. The deadline leaves a loaded machine time to start the stand-ins.
  std::vector<SSHResult> results(std::size(cases));
  const auto start = Clock::now();
  {
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      runs.emplace_back([&, i] {
        results[i] = RunSSH(platform::Deadline::After(5s), cases[i].node, cases[i].command);
      });
    }
  }
  EXPECT_LT(Clock::now() - start, 20s);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const SSHResult& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.ExitCode, c.exit_code);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message, "deadline exceeded");
    EXPECT_FALSE(r.OK());
    EXPECT_EQ(r.Stdout, c.out);
    pid_t sleeper = std::atoi(testsupport::ReadFile(pidfile(static_cast<int>(i))).c_str());
    ASSERT_GT(sleeper, 0) << "no pid recorded";
    EXPECT_TRUE(testsupport::ProcessGone(sleeper)) << "pid " << sleeper << " survived the deadline";
  }
}

TEST_F(RunSSHTest, CallsThatStartNothingAreErrorsWithExitCodeZero) {
  const fs::path marker = dir_ / "proxy-ran";
  Node option_key = kKeyNode;
  option_key.User = "-oProxyCommand=touch " + marker.string();
  Node option_password = kPasswordNode;
  option_password.User = option_key.User;
  const auto refused = [](const Node& n) {
    return "refusing login target \"" + n.Name() + "\": it begins with \"-\"";
  };
  struct Case {
    std::string name;
    Node node;
    std::chrono::seconds timeout;
    std::string only_stand_in;  // when set, PATH holds only this stand-in
    std::string err;
  };
  const Case cases[] = {
      {"deadline passed, key login", kKeyNode, -1s, "", "deadline exceeded"},
      {"deadline passed, password login", kPasswordNode, -1s, "", "deadline exceeded"},
      {"no ssh", kKeyNode, 30s, "sshpass", "start ssh: No such file or directory"},
      {"no sshpass", kPasswordNode, 30s, "ssh", "start sshpass: No such file or directory"},
      {"option-like target, key login", option_key, 30s, "", refused(option_key)},
      {"option-like target, password login", option_password, 30s, "", refused(option_password)},
  };
  const std::string path = std::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the stand-in directory: the real programs must not be found.
    if (!c.only_stand_in.empty()) UseOnlyStandIns({c.only_stand_in});
    SSHResult r = RunSSH(platform::Deadline::After(c.timeout), c.node, "echo ran");
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message, c.err);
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
