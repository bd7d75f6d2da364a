// The exporter mode of the built tool (--listen) over a simulated cluster:
// a scrape's deadline is the scraper's timeout header less half a second,
// a node that has not answered by then is not up and its checks skip;
// scrapes that overlap share one inspection; --min-interval serves a kept
// result with its age; SIGTERM and SIGINT end it with status 0.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/platform/process.h"
#include "tests/sim/sim.h"
#include "tests/support/processes.h"

namespace {

using namespace std::chrono_literals;

// The tool serving on a port of the system's choice, started in the
// background; its process id and port once it says where it listens.
class Exporter {
 public:
  Exporter(const sim::Cluster& c, const std::vector<std::string>& flags) : c_(c) {
    std::vector<std::string> argv = {"sh",
                                     "-c",
                                     "echo $$ > \"$0\"; exec \"$@\" 2>\"$0.err\"",
                                     pidfile(),
                                     sim::InspectorBinary(),
                                     "--config",
                                     c.InventoryPath(),
                                     "--env",
                                     "devnet",
                                     "--listen",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    tool_ = std::jthread([this, argv] {
      result_ = testsupport::Processes().Run(argv, c_.Env(), platform::Deadline::After(2min));
    });
    for (int i = 0; i < 400 && port_.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream err(pidfile() + ".err");
      std::string line;
      std::getline(err, line);
      if (line.rfind("Listening on 127.0.0.1:", 0) == 0) port_ = line.substr(line.rfind(':') + 1);
    }
    std::ifstream(pidfile()) >> pid_;
  }
  ~Exporter() {
    if (tool_.joinable() && pid_ > 0) ::kill(pid_, SIGKILL);
  }

  const std::string& port() const { return port_; }

  // Ends it with `sig`; how it ended.
  platform::ProcessResult Stop(int sig) {
    EXPECT_EQ(::kill(pid_, sig), 0);
    tool_.join();
    return result_;
  }

  // `n` scrapes at once with the scrape timeout header `header` (none
  // when empty); their bodies, and the seconds they took together.
  std::pair<std::vector<std::string>, double> Scrape(int n, const std::string& header) const {
    std::string script;
    for (int i = 0; i < n; ++i) {
      script += "curl -sS --max-time 60 " + std::string(header.empty() ? "" : "-H \"$1\" ") +
                "\"$0\" >\"$2." + std::to_string(i) + "\" & ";
    }
    script += "wait";
    const auto start = std::chrono::steady_clock::now();
    const platform::ProcessResult r = testsupport::Processes().Run(
        {"sh", "-c", script, "http://127.0.0.1:" + port_ + "/metrics",
         "X-Prometheus-Scrape-Timeout-Seconds: " + header, c_.Root() + "/scrape"},
        {}, platform::Deadline::After(90s));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> bodies;
    for (int i = 0; i < n; ++i) {
      std::ifstream in(c_.Root() + "/scrape." + std::to_string(i));
      std::stringstream text;
      text << in.rdbuf();
      bodies.push_back(text.str());
    }
    return {bodies, took};
  }

 private:
  std::string pidfile() const { return c_.Root() + "/tool.pid"; }

  const sim::Cluster& c_;
  std::jthread tool_;
  platform::ProcessResult result_;
  std::string port_;
  pid_t pid_ = 0;
};

std::size_t callsTo(const sim::Cluster& c, const std::string& host) {
  auto calls = c.CallsTo(host);
  EXPECT_TRUE(calls.OK());
  return calls.OK() ? calls.value().size() : 0;
}

TEST(Exporter, EachScrapeInspectsWithinTheScrapersTimeout) {
  const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
  sim::Cluster& c = *made;
  ASSERT_TRUE(c.MarkHanging("192.0.2.12").OK());
  Exporter tool(c, {});
  ASSERT_FALSE(tool.port().empty()) << "the exporter did not say where it listens";

  // Two scrapes at once, a 3 s timeout: one inspection of 2.5 s for both,
  // the hanging node not up and its checks skipped.
  const auto [bodies, took] = tool.Scrape(2, "3");
  EXPECT_LT(took, 15.0);
  for (const std::string& body : bodies) {
    EXPECT_NE(body.find("\nvelmo_inspect_node_up{env=\"devnet\",node=\"192.0.2.11\"} 1\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("\nvelmo_inspect_node_up{env=\"devnet\",node=\"192.0.2.12\"} 0\n"),
              std::string::npos)
        << body;
    EXPECT_NE(
        body.find(
            "\nvelmo_inspect_check_status{env=\"devnet\",check=\"rqlite.raft_state\",node=\"192.0.2.12\","
            "check_severity=\"critical\"} 1\n"),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("\nvelmo_inspect_result_age_seconds{env=\"devnet\"} "), std::string::npos)
        << body;
  }
  EXPECT_EQ(callsTo(c, "192.0.2.11"), 1u);
  // The next scrape inspects anew.
  tool.Scrape(1, "3");
  EXPECT_EQ(callsTo(c, "192.0.2.11"), 2u);

  const platform::ProcessResult end = tool.Stop(SIGTERM);
  EXPECT_EQ(end.end, platform::ProcessEnd::kExited);
  EXPECT_EQ(end.exit_status, 0) << end.err;
}

TEST(Exporter, AResultYoungerThanMinIntervalIsServedAgain) {
  const std::unique_ptr<sim::Cluster> made = sim::NewCluster("healthy");
  sim::Cluster& c = *made;
  Exporter tool(c, {"--min-interval", "1h"});
  ASSERT_FALSE(tool.port().empty()) << "the exporter did not say where it listens";
  tool.Scrape(1, "");
  std::this_thread::sleep_for(200ms);
  const auto [bodies, took] = tool.Scrape(1, "");
  EXPECT_EQ(callsTo(c, "192.0.2.11"), 1u);
  EXPECT_EQ(bodies[0].find("\nvelmo_inspect_result_age_seconds{env=\"devnet\"} 0\n"),
            std::string::npos)
      << bodies[0];
  EXPECT_NE(bodies[0].find("\nvelmo_inspect_result_age_seconds{env=\"devnet\"} 0."),
            std::string::npos)
      << bodies[0];
  const platform::ProcessResult end = tool.Stop(SIGINT);
  EXPECT_EQ(end.end, platform::ProcessEnd::kExited);
  EXPECT_EQ(end.exit_status, 0) << end.err;
}

}  // namespace
