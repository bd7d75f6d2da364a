// Multiplexed sessions over the node simulator: its ssh stand-in plays the
// master (-M -N), the control requests (-O) and the clients carried by it.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/inspector/ssh/ssh.h"
#include "tests/sim/sim.h"
#include "tests/support/test_support.h"

namespace inspector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const Node kKeyNode{"devnet", "ubuntu", "192.0.2.11", "", "nameserver", "keys/k1"};
const Node kPasswordNode{"devnet", "ubuntu", "192.0.2.12", "s3cret", "node", ""};

class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    auto made = sim::Cluster::Create("healthy");
    ASSERT_TRUE(made.ok()) << made.error().message;
    cluster_ = std::move(made).value();
    ASSERT_TRUE(cluster_->Activate().ok());
    auto dir = ControlDir::Create();
    ASSERT_TRUE(dir.ok()) << dir.error().message;
    dir_ = std::move(dir).value();
  }

  void TearDown() override {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
  }

  // The pids of the masters started so far (the stand-in records its own).
  std::vector<pid_t> masterPids(const std::string& host) {
    std::vector<pid_t> pids;
    const std::string text = testsupport::ReadFile(fs::path(cluster_->Root()) / "connects" / host);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      pids.push_back(std::stoi(text.substr(start, nl - start)));
      start = nl + 1;
    }
    return pids;
  }

  bool dirEmpty() const { return fs::is_empty(dir_->Path()); }

  std::unique_ptr<sim::Cluster> cluster_;
  std::unique_ptr<ControlDir> dir_;
};

TEST(ControlDirTest, PrivateShortAndRemovedWithItsContent) {
  std::string path;
  {
    auto made = ControlDir::Create();
    ASSERT_TRUE(made.ok()) << made.error().message;
    const ControlDir& dir = *made.value();
    path = dir.Path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dir.ControlPath(), path + "/%C");
    // %C expands to 40 hex digits; ssh binds a name 17 bytes longer first.
    EXPECT_LT(path.size() + 1 + 40 + 17, 108u) << path;
    std::ofstream(path + "/left-behind-socket") << "x";
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(SessionArgv, MasterControlAndCarriedCommand) {
  const std::string p = "/tmp/velmo-mux-abc/%C";
  EXPECT_EQ(MasterArgv(kKeyNode, p),
            (std::vector<std::string>{"ssh", "-M", "-N", "-o", "ControlPath=" + p, "-o",
                                      "ControlPersist=no", "-o", "StrictHostKeyChecking=accept-new",
                                      "-o", "ConnectTimeout=10", "-o", "BatchMode=yes", "-i",
                                      "keys/k1", "ubuntu@192.0.2.11"}));
  EXPECT_EQ(MasterArgv(kPasswordNode, p),
            (std::vector<std::string>{"sshpass", "-e", "ssh", "-M", "-N", "-o", "ControlPath=" + p,
                                      "-o", "ControlPersist=no", "-o",
                                      "StrictHostKeyChecking=accept-new", "-o",
                                      "ConnectTimeout=10", "ubuntu@192.0.2.12"}));
  EXPECT_EQ(ControlArgv(kPasswordNode, p, "check"),
            (std::vector<std::string>{"ssh", "-O", "check", "-o", "ControlPath=" + p,
                                      "ubuntu@192.0.2.12"}));
  const std::vector<std::string> carried = {
      "ssh", "-n", "-o", "ControlPath=" + p, "-o", "ControlMaster=no", "-o",
      "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10", "-o", "BatchMode=yes"};
  std::vector<std::string> key = carried, password = carried;
  key.insert(key.end(), {"-i", "keys/k1", "ubuntu@192.0.2.11", "uptime"});
  password.insert(password.end(), {"ubuntu@192.0.2.12", "uptime"});
  EXPECT_EQ(MultiplexedArgv(kKeyNode, p, "uptime"), key);
  EXPECT_EQ(MultiplexedArgv(kPasswordNode, p, "uptime"), password);
}

TEST_F(SessionTest, OneLoginCarriesEveryCommandWithTheSameResults) {
  const std::vector<std::string> commands = {"echo '  out  '; echo err >&2", "echo three; exit 3",
                                             "systemctl is-active caddy"};
  for (const Node& node : {kKeyNode, kPasswordNode}) {
    SCOPED_TRACE(node.Name());
    ASSERT_TRUE(cluster_->ClearCalls().ok());
    std::vector<SSHResult> direct;
    for (const std::string& c : commands) direct.push_back(RunSSH(platform::Deadline::After(30s), node, c));
    ASSERT_EQ(cluster_->Connects(node.Host), static_cast<int>(commands.size()));
    ASSERT_TRUE(cluster_->ClearCalls().ok());

    {
      SSHSession session(node, dir_->ControlPath());
      for (std::size_t i = 0; i < commands.size(); ++i) {
        SSHResult r = session.Run(platform::Deadline::After(30s), commands[i]);
        EXPECT_EQ(r.Stdout, direct[i].Stdout) << commands[i];
        EXPECT_EQ(r.Stderr, direct[i].Stderr) << commands[i];
        EXPECT_EQ(r.ExitCode, direct[i].ExitCode) << commands[i];
        EXPECT_EQ(r.Err ? r.Err->message : "", direct[i].Err ? direct[i].Err->message : "");
      }
    }
    EXPECT_EQ(cluster_->Connects(node.Host), 1);
    std::vector<pid_t> masters = masterPids(node.Host);
    ASSERT_EQ(masters.size(), 1u);
    EXPECT_TRUE(testsupport::ProcessGone(masters[0]));
    EXPECT_TRUE(dirEmpty()) << "the master's socket outlived the session";

    // The password reaches the master only, and only through SSHPASS.
    auto calls = cluster_->CallsTo(node.Host);
    ASSERT_TRUE(calls.ok());
    for (const sim::Call& c : calls.value()) {
      const bool is_master = std::find(c.argv.begin(), c.argv.end(), "-M") != c.argv.end();
      if (is_master) {
        EXPECT_EQ(c.argv, MasterArgv(node, dir_->ControlPath()));
        EXPECT_EQ(c.sshpass, node.SSHKey.empty() ? std::optional<std::string>("s3cret") : std::nullopt);
      } else {
        EXPECT_EQ(c.argv.front(), "ssh");
        EXPECT_FALSE(c.sshpass.has_value());
      }
      EXPECT_EQ(std::count(c.argv.begin(), c.argv.end(), "s3cret"), 0);
    }
  }
}

TEST_F(SessionTest, MasterThatCannotConnectFailsEveryCommandAtOnceInSshsWords) {
  Node wrong_password = kPasswordNode;
  wrong_password.Password = "nope";
  Node unresolvable = kKeyNode;
  unresolvable.Host = "192.0.2.99";
  struct Case {
    std::string name;
    Node node;
    std::string marker;  // file written into the host directory first
    std::string content;
  };
  const Case cases[] = {
      {"refused", kKeyNode, "down", ""},
      {"connect timeout", kKeyNode, "connect-timeout", "2\n"},
      {"wrong password", wrong_password, "", ""},
      {"unresolvable", unresolvable, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cluster_->RemoveFile("192.0.2.11", "down").ok());
    ASSERT_TRUE(cluster_->RemoveFile("192.0.2.11", "connect-timeout").ok());
    if (!c.marker.empty()) {
      ASSERT_TRUE(cluster_->WriteFile(c.node.Host, c.marker, c.content).ok());
    }
    SSHResult direct = RunSSH(platform::Deadline::After(30s), c.node, "true");
    ASSERT_FALSE(direct.OK());
    ASSERT_TRUE(cluster_->ClearCalls().ok());

    SSHSession session(c.node, dir_->ControlPath());
    const SSHResult first = session.Run(platform::Deadline::After(30s), "echo never");
    const auto after_first = Clock::now();
    for (int i = 0; i < 4; ++i) {
      SSHResult r = session.Run(platform::Deadline::After(30s), "echo never");
      ASSERT_TRUE(r.Err);
      // The master's last words, as the client itself would have said them.
      EXPECT_EQ(r.Err->message, direct.Stderr.substr(direct.Stderr.rfind('\n') + 1));
      EXPECT_EQ(r.ExitCode, direct.ExitCode);
      EXPECT_EQ(r.Stderr, direct.Stderr);
      EXPECT_EQ(r.Stdout, "");
    }
    EXPECT_LT(Clock::now() - after_first, 2s) << "later commands must not try again";
    EXPECT_EQ(first.ExitCode, direct.ExitCode);
    EXPECT_EQ(cluster_->Connects(c.node.Host), 1);
  }
  EXPECT_TRUE(dirEmpty());
}

TEST_F(SessionTest, DeadlineEndsAHangingMasterAndAWedgedOneIsKilled) {
  const std::string sleep_secs = "3472." + std::to_string(getpid());
  ASSERT_TRUE(cluster_->WriteFile("192.0.2.12", "hang", sleep_secs).ok());
  ASSERT_TRUE(cluster_->WriteFile("192.0.2.11", "master-ignores-exit", "").ok());
  SSHSession hanging(kPasswordNode, dir_->ControlPath());
  SSHSession wedged(kKeyNode, dir_->ControlPath());

  auto start = Clock::now();
  SSHResult r = hanging.Run(platform::Deadline::After(2s), "echo never");
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message, "deadline exceeded");
  EXPECT_EQ(r.ExitCode, -1);
  r = hanging.Run(platform::Deadline::After(2s), "echo never");
  EXPECT_EQ(r.Err ? r.Err->message : "", "deadline exceeded");
  hanging.Close();

  EXPECT_EQ(wedged.Run(platform::Deadline::After(60s), "echo carried").Stdout, "carried");
  start = Clock::now();
  wedged.Close();
  EXPECT_LT(Clock::now() - start, 20s) << "the wedged master was waited for until the deadline";
  for (const char* host : {"192.0.2.11", "192.0.2.12"}) {
    for (pid_t pid : masterPids(host)) EXPECT_TRUE(testsupport::ProcessGone(pid)) << host;
  }
  platform::ProcessResult left = platform::RunProcess(
      {"pgrep", "-f", "sleep " + sleep_secs}, {}, platform::Deadline::After(10s));
  EXPECT_EQ(left.exit_status, 1) << "left behind: " << left.out;
}

TEST_F(SessionTest, NothingStartsWithoutACommandOrForAnOptionLikeTarget) {
  { SSHSession unused(kKeyNode, dir_->ControlPath()); }
  Node option_like = kKeyNode;
  option_like.User = "-oProxyCommand=touch " + cluster_->Root() + "/proxy-ran";
  SSHSession refused(option_like, dir_->ControlPath());
  SSHResult r = refused.Run(platform::Deadline::After(30s), "echo ran");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message, RunSSH(platform::Deadline::After(30s), option_like, "echo ran").Err->message);
  auto calls = cluster_->Calls();
  ASSERT_TRUE(calls.ok());
  EXPECT_TRUE(calls.value().empty());
  EXPECT_FALSE(fs::exists(cluster_->Root() + "/proxy-ran"));
}

}  // namespace
}  // namespace inspector
