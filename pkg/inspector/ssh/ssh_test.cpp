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

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/platform/unicode.h"
#include "tests/sim/sim.h"
#include "tests/support/processes.h"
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
    cluster_ = sim::NewActiveCluster("healthy");
    for (const Node& n : {kKeyNode, kPasswordNode}) {
      const sim::Status added = cluster_->AddHost(n.Host);
      ASSERT_TRUE(added.OK()) << added.message();
    }
    dir_ = cluster_->Root();
    unsetenv("SSHPASS");
  }

  void TearDown() override {
    // The test binary's children are the process set's helpers, which
    // reap the calls' children: none of them may have ended unreaped.
    EXPECT_LE(waitpid(-1, nullptr, WNOHANG), 0) << "a child was left unreaped";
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
    EXPECT_TRUE(calls.OK()) << calls.error().message;
    return calls.OK() ? calls.value() : std::vector<sim::Call>{};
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
  const std::vector<std::string> key_argv = {"ssh",
                                             "-n",
                                             "-o",
                                             "StrictHostKeyChecking=accept-new",
                                             "-o",
                                             "ConnectTimeout=10",
                                             "-o",
                                             "BatchMode=yes",
                                             "-i",
                                             "/home/op/.ssh/id_ed25519",
                                             "deploy@10.0.0.1",
                                             "uptime"};
  const std::vector<std::string> password_argv = {"sshpass",
                                                  "-e",
                                                  "ssh",
                                                  "-n",
                                                  "-o",
                                                  "StrictHostKeyChecking=accept-new",
                                                  "-o",
                                                  "ConnectTimeout=10",
                                                  "root@10.0.0.2",
                                                  "uptime"};

  EXPECT_EQ(SSHArgv(kKeyNode, "uptime"), key_argv);
  EXPECT_EQ(SSHArgv(both, "uptime"), key_argv);
  EXPECT_EQ(SSHArgv(kPasswordNode, "uptime"), password_argv);
  EXPECT_EQ(SSHArgv(neither, "uptime"), password_argv);
}

TEST_F(RunSSHTest, KeyLoginHandsTheCommandOverAsOneArgument) {
  Node both = kKeyNode;
  both.Password = "hunter2";
  const std::string command = "echo 'it''s' \"$((1 + 2))\" \"q\\\"q\"\necho \"second line\"";
  SSHResult r = RunSSH(testsupport::Processes(), platform::Deadline::After(30s), both, command);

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
    ASSERT_TRUE(cluster_->ClearCalls().OK());
    Node node = kPasswordNode;
    node.Password = password;
    SSHResult r = RunSSH(testsupport::Processes(), platform::Deadline::After(30s), node, "echo ok");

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
      {"status 3 through sshpass", kPasswordNode, "echo three; exit 3", 3, "exit status 3", "three",
       ""},
      {"connection failure", unreachable, "true", 255, "exit status 255", "",
       "ssh: Could not resolve hostname unreachable.invalid: Name or service not known"},
      // Killed at the limit, nothing of the output kept: a probe reads it
      // as a failed call, not as a partial answer.
      {"endless output", kKeyNode, "echo '{\"store\":'; exec yes", -1, "output exceeds 16 MiB", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSHResult r =
        RunSSH(testsupport::Processes(), platform::Deadline::After(30s), c.node, c.command);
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
      {"ssh still running", kKeyNode, "echo started; sleep 60 & echo $! > " + pidfile(0) + "; wait",
       -1, "started"},
      {"ssh under sshpass still running", kPasswordNode,
       "echo started; sleep 60 & echo $! > " + pidfile(1) + "; wait", -1, "started"},
      // ssh itself ended at once with status 0; what it left behind holds
      // the output pipes until the deadline.
      {"grandchild holds the pipes", kKeyNode, "sleep 60 & echo $! > " + pidfile(2) + "; echo hi",
       0, "hi"},
  };
  // The cases wait for their deadlines at the same time, each in its own
  // thread. The deadline leaves a loaded machine time to start the stand-ins.
  std::vector<SSHResult> results(std::size(cases));
  const auto start = Clock::now();
  {
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      runs.emplace_back([&, i] {
        results[i] = RunSSH(testsupport::Processes(), platform::Deadline::After(5s), cases[i].node,
                            cases[i].command);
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
    SSHResult r =
        RunSSH(testsupport::Processes(), platform::Deadline::After(c.timeout), c.node, "echo ran");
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

// ---- several commands in one call ----

// Each command of a batch run through a real shell on a simulated host
// comes back as a call of its own would: output trimmed, exit status, the
// call's standard error; text before the first command goes to the first.
TEST_F(RunSSHTest, BatchGivesEachCommandItsOwnResult) {
  const sim::Status banner = cluster_->WriteFile(kKeyNode.Host, "banner", "Welcome!\n");
  ASSERT_TRUE(banner.OK()) << banner.message();
  const std::vector<std::string> commands = {
      "echo one",
      "printf 'no line feed'",                    // ends mid-line, as a /status body does
      "echo two; echo oops >&2; exit 3",          // fails after printing
      "printf '\\nVELMO-END-0123 0\\n'; echo x",  // a marker with another token ends nothing
      "echo three # a comment",                   // cannot swallow the wrapping
      "true",                                     // prints nothing
  };
  const std::vector<SSHResult> got =
      RunSSHBatch(testsupport::Processes(), platform::Deadline::After(20s), kKeyNode, commands);
  struct Want {
    std::string out;
    std::int64_t exit_code;
  };
  const Want want[] = {{"Welcome!\none", 0},       {"no line feed", 0}, {"two", 3},
                       {"VELMO-END-0123 0\nx", 0}, {"three", 0},        {"", 0}};
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    EXPECT_EQ(got[i].Stdout, want[i].out);
    EXPECT_EQ(got[i].ExitCode, want[i].exit_code);
    EXPECT_EQ(got[i].OK(), want[i].exit_code == 0);
    if (want[i].exit_code != 0) {
      ASSERT_TRUE(got[i].Err);
      EXPECT_EQ(got[i].Err->message, "exit status 3");
    }
    EXPECT_EQ(got[i].Stderr, "oops");  // the call's, shared
  }
  // One login for all of them, the commands in one argument.
  std::optional<sim::Call> call = OnlyCall();
  ASSERT_TRUE(call);
  const std::optional<std::string> script = BatchScriptOf(call->argv.back());
  ASSERT_TRUE(script) << call->argv.back();
  EXPECT_EQ(script->rfind("(\necho one\n) </dev/null; printf ", 0), 0u) << *script;
}

// Calls that fail before any command runs give every command the call's
// result; at the deadline the command being answered keeps what arrived and
// the later ones are "deadline exceeded" calls that never started.
TEST_F(RunSSHTest, BatchThatEndsEarly) {
  const std::vector<std::string> three = {"echo a", "echo partial; sleep 60", "echo c"};
  {
    SCOPED_TRACE("host does not resolve");
    Node gone = kKeyNode;
    gone.Host = "unreachable.invalid";
    const std::vector<SSHResult> got =
        RunSSHBatch(testsupport::Processes(), platform::Deadline::After(20s), gone, three);
    ASSERT_EQ(got.size(), 3u);
    for (const SSHResult& r : got) {
      EXPECT_EQ(r.ExitCode, 255);
      EXPECT_EQ(ConnectionFailureReason(r),
                "ssh: Could not resolve hostname unreachable.invalid: Name or service not known");
    }
  }
  {
    SCOPED_TRACE("deadline in the second command");
    const auto start = Clock::now();
    const std::vector<SSHResult> got =
        RunSSHBatch(testsupport::Processes(), platform::Deadline::After(3s), kKeyNode, three);
    EXPECT_LT(Clock::now() - start, 20s);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].OK());
    EXPECT_EQ(got[0].Stdout, "a");
    EXPECT_EQ(got[1].Stdout, "partial");
    EXPECT_EQ(got[1].ExitCode, -1);
    ASSERT_TRUE(got[1].Err && got[2].Err);
    EXPECT_EQ(got[1].Err->message, "deadline exceeded");
    EXPECT_EQ(got[2].Err->message, "deadline exceeded");
    EXPECT_EQ(got[2].ExitCode, 0);
    EXPECT_EQ(got[2].Stdout, "");
  }
  {
    SCOPED_TRACE("target refused");
    Node option = kKeyNode;
    option.User = "-oProxyCommand=true";
    const std::vector<SSHResult> got =
        RunSSHBatch(testsupport::Processes(), platform::Deadline::After(20s), option, three);
    ASSERT_EQ(got.size(), 3u);
    for (const SSHResult& r : got) {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err->message.rfind("refusing login target ", 0), 0u) << r.Err->message;
    }
  }
  EXPECT_EQ(Calls().size(), 2u);  // the refused target never reached ssh
}

// How a result was cut: '.' whole (or ssh's own failure), 'd' deadline,
// 'o' output bound, 'i' interrupted, 'n' no command run; upper case when
// the command never ran (NotRun).
char cutLetter(const SSHResult& r) {
  constexpr std::string_view kLetters = ".doin";
  const char c = kLetters[static_cast<std::size_t>(r.Cut)];
  return r.NotRun ? static_cast<char>(c - 'a' + 'A') : c;
}

// The per-section bound, from outputs as the runner returns them: a
// section past the bound, or output after the last marker, keeps the
// sections before it and ends the call as past its bound; a near miss of a
// marker ends no section.
TEST(BoundSections, EachSectionAndWhatFollowsTheLast) {
  const std::string end = "\nEND ";
  const std::string zeros(platform::kMaxOutputBytes + 1, '\0');
  struct Case {
    std::string name;
    std::size_t count;
    std::string out;
    bool runner_exceeded;
    std::string error;  // after the bound: empty when left as it was
    std::string kept;
  };
  const std::string ten_mb(10000000, '\0');
  const Case cases[] = {
      {"two sections of 10 MB", 2, ten_mb + "\nEND 0\n" + ten_mb + "\nEND 1\n", false, "",
       ten_mb + "\nEND 0\n" + ten_mb + "\nEND 1\n"},
      {"second section too long", 2, "a\nEND 0\n" + zeros + "\nEND 0\n", false,
       "output exceeds 16 MiB", "a\nEND 0\n"},
      {"an end without its line feed ends nothing", 2, "x\nEND 0" + zeros, false,
       "output exceeds 16 MiB", ""},
      {"output after the last section", 3, "a\nEND 0\nb\nEND 1\nc\nEND 255\nmore\n", false,
       "output exceeds 16 MiB", "a\nEND 0\nb\nEND 1\nc\nEND 255\n"},
      {"the runner stopped it at the whole bound", 3, "x\nEND 0\nx\nEND 0\nx", true,
       "output exceeds 16 MiB", "x\nEND 0\nx\nEND 0\n"},
      {"near misses end nothing", 3, "a\nEND 0\r\nEND -1\nEND 256\nEND 01\nEND ok\n" + zeros, false,
       "output exceeds 16 MiB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ProcessResult run;
    run.out = c.out;
    run.end = platform::ProcessEnd::kExited;
    run.output_exceeded = c.runner_exceeded;
    if (c.runner_exceeded) run.end = platform::ProcessEnd::kSignaled, run.term_signal = SIGKILL;
    ASSERT_LE(c.out.size(), BatchOutputBound(end, c.count));
    BoundSections(run, end, c.count);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.output_exceeded, !c.error.empty());
    EXPECT_EQ(run.end,
              c.error.empty() ? platform::ProcessEnd::kExited : platform::ProcessEnd::kSignaled);
    EXPECT_EQ(run.out, c.kept);
  }
}

// The split itself, from runs as the runner reports them.
TEST(SplitBatch, SectionsStatusesAndEndings) {
  const std::string token = "00112233445566778899aabbccddeeff";
  const std::string end = BatchSectionEnd(token);
  const auto section = [&](const std::string& out, int status) {
    return out + end + std::to_string(status) + "\n";
  };
  struct Case {
    std::string name;
    platform::ProcessResult run;
    std::vector<std::string> want;  // per command: "EXIT|ERROR|STDOUT"
    std::string cuts;               // per command: cutLetter
  };
  const auto run = [](std::string out, platform::ProcessEnd how, int status, std::string error,
                      bool deadline = false, bool overflow = false) {
    platform::ProcessResult r;
    r.out = std::move(out);
    r.err = "warn\n";
    r.end = how;
    r.exit_status = how == platform::ProcessEnd::kExited ? status : 0;
    r.term_signal = how == platform::ProcessEnd::kSignaled ? 9 : 0;
    r.error = std::move(error);
    r.deadline_exceeded = deadline;
    r.output_exceeded = overflow;
    return r;
  };
  const auto stopped = [](platform::ProcessResult r) {
    r.stopped = true;
    return r;
  };
  using platform::ProcessEnd;
  const std::string no_command = "the login shell did not run the commands";
  std::vector<Case> cases = {
      {"all answered",
       run(section(" a \n", 0) + section("b", 7), ProcessEnd::kExited, 0, ""),
       {"0||a", "7|exit status 7|b"},
       ".."},
      {"no marker: ssh's own failure",
       run("", ProcessEnd::kExited, 255, "exit status 255"),
       {"255|exit status 255|", "255|exit status 255|"},
       ".."},
      {"no marker: sshpass's wrong password",
       run("", ProcessEnd::kExited, 5, "exit status 5"),
       {"5|exit status 5|", "5|exit status 5|"},
       ".."},
      {"no marker: a shell that runs nothing",
       run("This account is unavailable.\n", ProcessEnd::kExited, 1, "exit status 1"),
       {"1|" + no_command + "|This account is unavailable.", "1|" + no_command + "|"},
       "nN"},
      {"no marker, exit 0: a forced command",
       run("10.0.0.3 This account is in maintenance\n", ProcessEnd::kExited, 0, ""),
       {"0|" + no_command + "|10.0.0.3 This account is in maintenance", "0|" + no_command + "|"},
       "nN"},
      // fish refuses the script's syntax on standard error and exits 0.
      {"no marker, nothing printed",
       run("", ProcessEnd::kExited, 0, ""),
       {"0|" + no_command + "|", "0|" + no_command + "|"},
       "nN"},
      {"markers of another token",
       run(section("a", 0) + "x\nVELMO-END-0123 0\n", ProcessEnd::kExited, 0, ""),
       {"0||a", "0|" + no_command + "|x\nVELMO-END-0123 0"},
       ".n"},
      {"last marker cut short",
       run(section("a", 0) + "b" + end + "0", ProcessEnd::kExited, 0, ""),
       {"0||a", "0|" + no_command + "|b" + end + "0"},
       ".n"},
      {"deadline before any marker",
       run("half", ProcessEnd::kSignaled, 0, "deadline exceeded", true),
       {"-1|deadline exceeded|half", "0|deadline exceeded|"},
       "dD"},
      {"deadline before any output",
       run("", ProcessEnd::kSignaled, 0, "deadline exceeded", true),
       {"-1|deadline exceeded|", "0|deadline exceeded|"},
       ".."},
      {"deadline in the second",
       run(section("a", 0) + "hal", ProcessEnd::kSignaled, 0, "deadline exceeded", true),
       {"0||a", "-1|deadline exceeded|hal"},
       ".d"},
      {"status line cut off",
       run(section("a", 0) + "b" + end + "1", ProcessEnd::kSignaled, 0, "deadline exceeded", true),
       {"0||a", "-1|deadline exceeded|b" + end + "1"},
       ".d"},
      {"interrupted in the first",
       stopped(run("a", ProcessEnd::kSignaled, 0, "interrupted")),
       {"-1|interrupted|a", "-1|interrupted|"},
       "iI"},
      {"output limit in the first",
       run("", ProcessEnd::kSignaled, 0, "output exceeds 16 MiB", false, true),
       {"-1|output exceeds 16 MiB|", "-1|not run: an earlier command's output exceeds 16 MiB|"},
       "oO"},
      {"output after the last marker",
       run(section("a", 0) + section("b", 1), ProcessEnd::kSignaled, 0, "output exceeds 16 MiB",
           false, true),
       {"0||a", "1|exit status 1|b"},
       ".."},
      {"connection lost in the second",
       run(section("a", 0) + "b", ProcessEnd::kExited, 255, "exit status 255"),
       {"0||a", "255|exit status 255|b"},
       ".."},
  };
  // A status that is not 0-255 in plain decimal ends no section: a shell
  // printing every status so has run no command.
  for (const std::string& bad :
       std::vector<std::string>{"0\r", "-1", "+0", "00", "256", "99999999999999999999", "ok", ""}) {
    const std::string out = "a" + end + bad + "\nb" + end + bad + "\n";
    cases.push_back(
        {"every status " + testing::PrintToString(bad),
         run(out, ProcessEnd::kExited, 0, ""),
         {"0|" + no_command + "|" + std::string(platform::TrimSpace(out)), "0|" + no_command + "|"},
         "nN"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SSHResult> got = SplitBatch(c.run, token, c.want.size(), 5ms);
    ASSERT_EQ(got.size(), c.want.size());
    std::string cuts;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(fmt::format("{}|{}|{}", got[i].ExitCode, got[i].Err ? got[i].Err->message : "",
                            got[i].Stdout),
                c.want[i])
          << "command " << i;
      EXPECT_EQ(got[i].Duration, 5ms);
      cuts += cutLetter(got[i]);
    }
    EXPECT_EQ(cuts, c.cuts);
  }
  // Three commands, the run deadlined in the first: the third too never started.
  const std::vector<SSHResult> three =
      SplitBatch(run("", ProcessEnd::kSignaled, 0, "deadline exceeded", true), token, 3, 1ms);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].Err->message, "deadline exceeded");
  EXPECT_EQ(three[2].Stderr, "");
  EXPECT_EQ(three[0].Stderr, "warn");
}

TEST(BatchCommand, TokensDifferAndNeverAppearWholeInTheCommand) {
  const std::string a = NewBatchToken(), b = NewBatchToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  const std::string script = BatchScript({"echo x", "echo y"}, a);
  EXPECT_EQ(script.find(BatchSectionEnd(a).substr(1)), std::string::npos) << script;
  EXPECT_EQ(script, "(\necho x\n) </dev/null; printf '\\n%s%s %s\\n' VELMO-END- " + a +
                        " \"$?\"\n"
                        "(\necho y\n) </dev/null; printf '\\n%s%s %s\\n' VELMO-END- " +
                        a + " \"$?\"\n");
  // On the wire only base64 digits, whatever the commands hold.
  for (const std::vector<std::string>& commands :
       {std::vector<std::string>{"echo x", "echo y"},
        std::vector<std::string>{"printf 'a\\\\b\\n' \"$HOME\" `id` # !x", "", "e"}}) {
    const std::string command = BatchCommand(commands, a);
    ASSERT_TRUE(command.starts_with("echo ") && command.ends_with(" | base64 -d | sh")) << command;
    const std::string digits = command.substr(5, command.size() - 5 - 17);
    EXPECT_EQ(digits.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << digits;
    EXPECT_EQ(BatchScriptOf(command), BatchScript(commands, a));
  }
  EXPECT_EQ(BatchScriptOf("echo x"), std::nullopt);
}

TEST(ConnectionFailureReason, SSHsOwnWordsOrTheRunnersError) {
  using platform::ProcessEnd;
  enum Cut { kNone, kDeadline, kStopped };
  struct Case {
    std::string what;
    ProcessEnd end;
    std::int64_t exit_code;
    Cut cut;
    std::optional<std::string> err;
    std::string stderr_text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"reached", ProcessEnd::kExited, 0, kNone, std::nullopt, "", std::nullopt},
      {"remote command failed", ProcessEnd::kExited, 3, kNone, "exit status 3", "curl: (7) Failed",
       std::nullopt},
      {"sshpass status", ProcessEnd::kExited, 5, kNone, "exit status 5", "", std::nullopt},
      {"ended by a signal", ProcessEnd::kSignaled, -1, kNone, "signal: killed", "", std::nullopt},
      {"last non-empty line", ProcessEnd::kExited, 255, kNone, "exit status 255",
       "Warning: Permanently added 'h' to the list of known hosts.\n\n"
       "  Connection timed out during banner exchange  ",
       "Connection timed out during banner exchange"},
      {"single line", ProcessEnd::kExited, 255, kNone, "exit status 255",
       "Host key verification failed.", "Host key verification failed."},
      {"silent ssh", ProcessEnd::kExited, 255, kNone, "exit status 255", "", "exit status 255"},
      {"start failure", ProcessEnd::kStartFailed, 0, kNone,
       "start sshpass: No such file or directory", "", "start sshpass: No such file or directory"},
      {"deadline before start", ProcessEnd::kNotStarted, 0, kNone, "deadline exceeded", "",
       "deadline exceeded"},
      {"deadline while running", ProcessEnd::kSignaled, -1, kDeadline, "deadline exceeded",
       "half a line", "deadline exceeded"},
      {"deadline after an exit", ProcessEnd::kExited, 255, kDeadline, "deadline exceeded",
       "Connection refused", "Connection refused"},
      {"interrupted", ProcessEnd::kSignaled, -1, kStopped, "interrupted", "", "interrupted"},
      {"a lost helper", ProcessEnd::kFailed, 0, kNone, "spawn helper lost", "",
       "spawn helper lost"},
      // The words alone decide nothing: a remote command may print them.
      {"a command's own words", ProcessEnd::kExited, 1, kNone, "deadline exceeded", "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SSHResult r;
    r.End = c.end;
    r.ExitCode = c.exit_code;
    r.DeadlineExceeded = c.cut == kDeadline;
    r.Interrupted = c.cut == kStopped;
    r.Stderr = c.stderr_text;
    if (c.err) r.Err = platform::Error{*c.err};
    EXPECT_EQ(ConnectionFailureReason(r), c.want);
  }
}

TEST(FindSectionMark, OnlyAStatusOfZeroTo255EndsASection) {
  struct Case {
    std::string_view out;
    bool found;
    int status;
    std::size_t at;
  };
  for (const Case& c : {
           Case{"a\nEND 0\n", true, 0, 1},
           Case{"a\nEND 255\n", true, 255, 1},
           Case{"a\nEND 256\nb", false, 0, 0},
           Case{"a\nEND 999\n\nEND 7\n", true, 7, 10},  // the first is data
           Case{"\nEND 300\n\nEND 255\n", true, 255, 9},
       }) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.out)));
    const SectionMark mark = FindSectionMark(c.out, 0, "\nEND ");
    EXPECT_EQ(mark.found, c.found);
    if (c.found) {
      EXPECT_EQ(mark.status, c.status);
      EXPECT_EQ(mark.at, c.at);
    }
  }
}

}  // namespace
}  // namespace inspector
