// RenderRaw over hand-made records: a probe cut and the ones not run after
// it get the cause in their headers, a call that failed to connect on a
// node otherwise reached says so, and such a node has not answered.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/cli/raw.h"

namespace {

using inspector::NodeData;
using inspector::ProbeCut;

inspector::Node node(const std::string& host, std::size_t line) {
  inspector::Node n;
  n.User = "ops";
  n.Host = host;
  n.Line = line;
  return n;
}

TEST(RawOutput, ProbesThatDidNotCompleteAreNamedWithTheirCause) {
  const std::vector<inspector::Node> nodes = {node("h1", 1), node("h2", 2)};
  cli::RawAnswers answers;
  const inspector::AnswerHook hook = answers.Hook();
  const auto answer = [&](const inspector::Node& n, const char* probe, std::string out,
                          std::int64_t code) {
    inspector::SSHResult r;
    r.Stdout = std::move(out);
    r.ExitCode = code;
    hook(n, probe, "0123abcd", r);
  };
  answer(nodes[0], "olric", "active", 0);
  answer(nodes[0], "wireguard", "10.0.0.1\ninterface: wg0", 0);
  answer(nodes[1], "olric", "active", 0);
  answer(nodes[1], "wireguard", "10.0.0.2\ninterf", -1);  // cut by the deadline
  answer(nodes[1], "ipfs", "", 255);                      // its own call failed to connect
  inspector::ClusterData data;
  for (const inspector::Node& n : nodes) {
    NodeData d;
    d.Node = n;
    d.Reached = true;
    data.Nodes[n.Host] = d;
  }
  NodeData& h2 = data.Nodes["h2"];
  h2.Incomplete.push_back({"wireguard", "wireguard", ProbeCut::kDeadline, false});
  h2.Incomplete.push_back({"system", "wireguard", ProbeCut::kDeadline, true});
  h2.ConnectionFailures.push_back(
      {"ipfs", "ssh: connect to host h2 port 22: Connection refused", ""});
  EXPECT_EQ(
      cli::RenderRaw(answers, nodes, data),
      "== olric (2 nodes): ops@h1, ops@h2\n  active\n"
      "== ipfs, not answered: ssh: connect to host h2 port 22: Connection refused: ops@h2\n"
      "== wireguard: ops@h1\n  10.0.0.1\n  interface: wg0\n"
      "== wireguard, WireGuard probe did not answer within the deadline: ops@h2\n  10.0.0.2\n  interf\n"
      "== system, not run: WireGuard probe did not answer within the deadline: ops@h2\n");
  EXPECT_FALSE(cli::EveryNodeAnswered(nodes, data));
  h2.Incomplete.clear();
  h2.ConnectionFailures.clear();
  EXPECT_TRUE(cli::EveryNodeAnswered(nodes, data));
}

}  // namespace
