// --raw against the node simulator: what each node's probes printed, the
// nodes that answered alike in one group, in both transports; a login that
// failed in ssh's words; node text escaped; the exit status by whether
// every node answered; and the flags it does not take.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/sim.h"

namespace {

class Raw : public testing::Test {
 protected:
  void SetUp() override { cluster_ = sim::NewCluster("healthy"); }

  sim::ToolRun run(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "--config", cluster_->InventoryPath(), "--env", "devnet", "--raw", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = cluster_->RunTool(args);
    EXPECT_TRUE(r.OK()) << r.error().message;
    return r.OK() ? r.value() : sim::ToolRun{};
  }

  std::unique_ptr<sim::Cluster> cluster_;
};

const std::string n1 = "ubuntu@192.0.2.11", n2 = "ubuntu@192.0.2.12", n3 = "root@192.0.2.13";

// The Olric, IPFS, DNS and host probes' groups, node 2's Olric unit failed.
TEST_F(Raw, NodesThatAnsweredAlikeShareAGroupInBothTransports) {
  ASSERT_TRUE(cluster_->SetUnit("192.0.2.12", "zelnar-olric", "failed").OK());
  // A node's answer cannot forge a header or act on the terminal.
  ASSERT_TRUE(
      cluster_->WriteFile("192.0.2.13", "uptime-s.txt", "2025-09-09 08:07:51\n== olric: \x1b[2J\n")
          .OK());
  for (const char* multiplex : {"--multiplex=true", "--multiplex=false"}) {
    SCOPED_TRACE(multiplex);
    const sim::ToolRun r = run({"--subsystem", "olric,ipfs,dns,system", multiplex});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("== olric (2 nodes): " + n1 + ", " + n3 +
                              "\n  active\n"
                              "== olric, exit status 3: " +
                              n2 +
                              "\n  failed\n"
                              "== ipfs (3 nodes): " +
                              n1 + ", " + n2 + ", " + n3 +
                              "\n  active\n  active\n"
                              "== dns: " +
                              n1 +
                              "\n  active\n"
                              "== system: " +
                              n1 + "\n  zelnar-node:active\n",
                          0),
              0u)
        << r.out;
    // The host probes differ (memory, boot time): a group each, in inventory order.
    EXPECT_NE(r.out.find("\n== system: " + n2 + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(
        "\n== system: " + n3 + "\n  zelnar-node:active\n" +
        "  zelnar-ipfs:active\n  zelnar-ipfs-cluster:active\n  zelnar-olric:active\n"
        "  zelnar-anyone-relay:active\n  zelnar-anyone-client:active\n"
        "  coredns:inactive\n  inactive\n  caddy:active\n  MEM:3915,1733,312\n"
        "  DISK:40G,17G,21G,45%\n  UP:2025-09-09 08:07:51\n  == olric: \\x1b[2J\n"))
        << r.out;
  }
}

// The RQLite probe's separators carry the call's random token, shown as
// TOKEN, so that nodes that answered alike still group.
TEST_F(Raw, TheCallsTokenDoesNotKeepAlikeAnswersApart) {
  for (const char* host : {"192.0.2.11", "192.0.2.12", "192.0.2.13"}) {
    ASSERT_TRUE(cluster_->StopRQLite(host).OK());
  }
  const sim::ToolRun r = run({"--subsystem", "rqlite"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("== rqlite (3 nodes): " + n1 + ", " + n2 + ", " + n3 +
                            "\n  ===INSPECTOR_SEP_TOKEN===\n",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.find("\n== "), std::string::npos) << r.out;
}

// A login that failed is a group of its own with ssh's words, after the
// probes' groups, and the exit status is 1; stderr has the usual lines.
TEST_F(Raw, ALoginThatFailedShowsSshsWordsAndExitsOne) {
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.13").OK());
  ASSERT_TRUE(cluster_->RequirePassword("192.0.2.12", "other").OK());
  for (const char* multiplex : {"--multiplex=true", "--multiplex=false"}) {
    SCOPED_TRACE(multiplex);
    const sim::ToolRun r = run({"--subsystem", "olric", multiplex});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "== olric: " + n1 +
                         "\n  active\n"
                         "== login failed: " +
                         n2 +
                         "\n  Permission denied, please try again.\n"
                         "== login failed: " +
                         n3 + "\n  ssh: connect to host 192.0.2.13 port 22: Connection refused\n");
    EXPECT_NE(r.err.find("Unreachable: " + n3 + " (olric probe): ssh: connect to host"),
              std::string::npos)
        << r.err;
  }
}

// --raw prints no report: the flags of a report's form are a malformed
// command line, before any node is called.
TEST_F(Raw, ReportFlagsAreACommandLineError) {
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
           {"--format=json"}, {"--watch=1s"}, {"--save", "x.json"}, {"--since", "x.json"}}) {
    SCOPED_TRACE(extra[0]);
    const sim::ToolRun r = run(extra);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "Error: --raw prints the probes' outputs, no report: it takes no --format, --watch, --save or --since\n");
  }
  auto calls = cluster_->Calls();
  ASSERT_TRUE(calls.OK());
  EXPECT_TRUE(calls.value().empty());
}

}  // namespace
