// The built tool collecting in shards and judging their records in one
// place: --shard 0/3, 1/3 and 2/3, each --save'd, then --from over the three
// records, give the results and exit status of one run over the whole
// environment, without calling any node; records that do not fit together
// are refused with one line naming the files; --from with --since compares
// two records as a run would.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/sim/sim.h"
#include "tests/support/test_support.h"

namespace {

using json = nlohmann::ordered_json;

// A degraded variant of the simulated devnet.
struct Variant {
  std::string name;
  void (*apply)(sim::Cluster&);
};

// Six nodes: the healthy three, and three more cloned from node3 (one of
// them down), so that the shards hold three, none and three of them. Each
// clone has a WireGuard address of its own: the peer named for an address
// two nodes share depends on the order in which their calls ended.
void sixNodes(sim::Cluster& c) {
  std::vector<std::string> lines = {"devnet|ubuntu@192.0.2.11||nameserver|keys/k1",
                                    "devnet|ubuntu@192.0.2.12|s3cret|node",
                                    "devnet|root@192.0.2.13||node|keys/k3"};
  for (const char* n : {"14", "15", "16"}) {
    const std::string host = std::string("192.0.2.") + n;
    ASSERT_TRUE(c.CloneHost("192.0.2.13", host).OK());
    ASSERT_TRUE(c.WriteFile(host, "ip-addr.txt",
                            std::string("4: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420\n"
                                        "    inet 10.0.0.") +
                                n + "/24 scope global wg0\n")
                    .OK());
    lines.push_back("devnet|root@" + host + "||node|keys/k3");
  }
  ASSERT_TRUE(c.MarkDown("192.0.2.15").OK());
  ASSERT_TRUE(c.WriteInventory(lines).OK());
}

const Variant kVariants[] = {
    {"healthy", [](sim::Cluster&) {}},
    {"six nodes, one down", sixNodes},
    {"wrong password",
     [](sim::Cluster& c) { ASSERT_TRUE(c.RequirePassword("192.0.2.12", "other").OK()); }},
    {"RQLite stopped on the leader",
     [](sim::Cluster& c) { ASSERT_TRUE(c.StopRQLite("192.0.2.11").OK()); }},
    {"output that is not UTF-8",
     [](sim::Cluster& c) {
       ASSERT_TRUE(c.WriteFile("192.0.2.13", "units/caddy", "act\xff\xfe\n").OK());
       ASSERT_TRUE(c.WriteFile("192.0.2.12", "free-m.txt", "\x80\x81 garbage\n").OK());
     }},
};

class Shards : public testing::Test {
 public:
  void SetUp() override { cluster_ = sim::NewCluster("healthy"); }
  sim::Cluster& cluster() { return *cluster_; }

  std::string file(const std::string& name) const { return cluster_->Root() + "/" + name; }

  sim::ToolRun run(std::vector<std::string> args) const {
    platform::Result<sim::ToolRun> r = cluster_->RunTool(args);
    if (!r.OK()) {
      ADD_FAILURE() << r.error().message;
      return {};
    }
    return r.value();
  }

  std::vector<std::string> live(std::vector<std::string> extra) const {
    std::vector<std::string> all = {"--config", cluster_->InventoryPath(), "--env", "devnet"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // The three shards of `flags`, each saved; their records' paths.
  std::vector<std::string> saveShards(const std::vector<std::string>& flags,
                                      const std::string& prefix) {
    std::vector<std::string> records;
    for (int k = 0; k < 3; ++k) {
      records.push_back(file(prefix + std::to_string(k) + ".json"));
      std::vector<std::string> args = flags;
      args.insert(args.end(),
                  {"--shard", std::to_string(k) + "/3", "--save", records.back(), "-q"});
      const sim::ToolRun shard = run(live(args));
      EXPECT_TRUE(shard.exit_code == 0 || shard.exit_code == 1) << shard.err;
      EXPECT_TRUE(std::filesystem::exists(records.back())) << shard.err;
      // Neither node2's password nor a key path is written.
      const std::string text = testsupport::ReadFile(records.back());
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << records.back();
      EXPECT_EQ(text.find("keys/k"), std::string::npos) << records.back();
    }
    return records;
  }

  std::unique_ptr<sim::Cluster> cluster_;
};

// The report without what differs from run to run: durations.
json judged(const std::string& out) {
  json doc = json::parse(out, nullptr, false);
  if (doc.is_discarded()) return out;
  json kept = json::object();
  kept["checks"] = doc["checks"];
  json summary = doc["summary"];
  summary.erase("duration_seconds");
  summary.erase("duration");
  kept["summary"] = summary;
  return kept;
}

// One run of `flags` over the whole environment, and the three shards of
// it saved and judged with --from: the same results, messages and status,
// and no call by --from.
void expectShardsAreOneRun(Shards& t, const std::vector<std::string>& flags,
                           const std::string& what) {
  std::vector<std::string> whole_args = flags;
  whole_args.insert(whole_args.end(), {"--format", "json", "-q"});
  const sim::ToolRun whole = t.run(t.live(whole_args));

  const std::vector<std::string> records = t.saveShards(flags, "shard-");
  ASSERT_TRUE(t.cluster().ClearCalls().OK());
  const sim::ToolRun from =
      t.run({"--from", records[0], records[1], records[2], "--format", "json", "-q"});

  EXPECT_EQ(from.exit_code, whole.exit_code) << what << "\n" << from.err;
  EXPECT_EQ(judged(from.out).dump(1), judged(whole.out).dump(1)) << what;
  EXPECT_EQ(from.err, whole.err) << what;
  platform::Result<std::vector<sim::Call>> calls = t.cluster().Calls();
  ASSERT_TRUE(calls.OK());
  EXPECT_TRUE(calls.value().empty()) << what << ": --from called a node";
}

TEST_F(Shards, ThreeShardsJudgedFromTheirRecordsAreOneRun) {
  const std::vector<std::vector<std::string>> flag_sets = {
      {"--all-checks"}, {"--all-checks", "--multiplex=false"}, {"--subsystem", "rqlite"}};
  for (const Variant& v : kVariants) {
    SetUp();
    v.apply(*cluster_);
    for (const std::vector<std::string>& flags : flag_sets) {
      expectShardsAreOneRun(*this, flags, v.name + " with " + testing::PrintToString(flags));
    }
  }
}

// Probes their own limit cut on the node (`systemctl is-active
// zelnar-ipfs` hangs on node3, in the IPFS and the host probe): the answers
// kept say so, and the other probes' answers still count.
TEST_F(Shards, ProbeCutByItsLimitIsJudgedAlike) {
  ASSERT_TRUE(cluster_->WriteFile("192.0.2.13", "stall", "systemctl is-active zelnar-ipfs\n").OK());
  expectShardsAreOneRun(*this, {"--all-checks", "--timeout", "3s"}, "IPFS stalled on node3");
}

// The expectations file judges records as it judges a run: its levels and
// mutes apply to --from's results too.
TEST_F(Shards, RecordsAreJudgedUnderTheExpectationsFile) {
  const std::string expect = file("inspect.toml");
  {
    std::ofstream f(expect);
    f << "[thresholds.\"system.disk\"]\nwarn = 1\nfail = 2\n"
         "[[mute]]\ncheck = \"system.memory\"\n";
  }
  const sim::ToolRun whole =
      run(live({"--all-checks", "--expect", expect, "--format", "json", "-q"}));
  const std::vector<std::string> records = saveShards({"--all-checks", "--expect=none"}, "e");
  const sim::ToolRun from = run(
      {"--from", records[0], records[1], records[2], "--expect", expect, "--format", "json", "-q"});
  EXPECT_EQ(from.exit_code, 1) << from.out;
  EXPECT_EQ(from.exit_code, whole.exit_code) << from.err;
  EXPECT_EQ(judged(from.out).dump(1), judged(whole.out).dump(1));
  EXPECT_NE(from.out.find("muted in " + expect + ":4"), std::string::npos) << from.out;
  const sim::ToolRun plain = run({"--from", records[0], records[1], records[2], "--expect=none"});
  EXPECT_EQ(plain.exit_code, 0) << plain.out;
  EXPECT_EQ(plain.out.find("muted in"), std::string::npos) << plain.out;
}

// The table of the records, headline and all, reads as one run's; a shard
// missing shows as a selection, as --hosts does.
TEST_F(Shards, HeadlineCountsTheNodesOfTheRecords) {
  const std::vector<std::string> records = saveShards({"--subsystem", "rqlite"}, "s");
  const sim::ToolRun whole = run(live({"--subsystem", "rqlite"}));
  const sim::ToolRun from = run({"--from", records[0], records[1], records[2]});
  const auto strip = [](std::string text) {
    const std::size_t at = text.rfind(" (");
    return at == std::string::npos ? text : text.substr(0, at);
  };
  EXPECT_EQ(strip(from.out), strip(whole.out));
  EXPECT_EQ(from.exit_code, whole.exit_code);

  // Shard 2/3 holds node1 and node2: without shard 0's node3 the records
  // judge two of three nodes.
  const sim::ToolRun part = run({"--from", records[2], records[1]});
  EXPECT_EQ(part.out.substr(0, part.out.find('\n')), "Inspecting 2 of 3 devnet nodes [rqlite]...");
  const sim::ToolRun shard = run(live({"--subsystem", "rqlite", "--shard", "2/3"}));
  EXPECT_EQ(strip(part.out), strip(shard.out));
}

TEST_F(Shards, RecordsThatDoNotFitAreRefusedNamingTheFile) {
  const std::vector<std::string> records = saveShards({"--subsystem", "rqlite"}, "s");
  const std::string copy = file("copy.json");
  std::filesystem::copy_file(records[2], copy);
  const auto edited = [&](const std::string& name, void (*edit)(json&)) {
    json doc = json::parse(testsupport::ReadFile(records[2]));
    edit(doc);
    std::ofstream(file(name)) << doc.dump();
    return file(name);
  };
  const std::string v1 = edited("v1.json", [](json& d) {
    d["version"] = 1;
    d.erase("answers");
  });
  const std::string bad_status =
      edited("bad.json", [](json& d) { d["answers"][0]["calls"][0]["exit_code"] = 999; });
  const std::string other_probe =
      edited("probe.json", [](json& d) { d["answers"][0]["calls"][0]["probe"] = "olric"; });
  const std::string truncated = file("cut.json");
  const std::string text = testsupport::ReadFile(records[0]);
  std::ofstream(truncated) << text.substr(0, 100);

  ASSERT_TRUE(cluster_->RemoveHost("192.0.2.13").OK());
  ASSERT_TRUE(cluster_
                  ->WriteInventory({"devnet|ubuntu@192.0.2.11||nameserver|keys/k1",
                                    "devnet|ubuntu@192.0.2.12|s3cret|node"})
                  .OK());
  const std::string other_inventory = file("two.json");
  run(live({"--subsystem", "rqlite", "--save", other_inventory, "--shard", "0/1"}));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--from", records[2], copy},
       "Error reading --from " + records[2] + " and " + copy +
           ": both hold node \"ubuntu@192.0.2.11\" (--from-newest keeps the newer)\n"},
      {{"--from", v1},
       "Error reading --from " + v1 +
           ": a record of version 1 keeps no answers (saved by an older program)\n"},
      {{"--from", bad_status},
       "Error reading --from " + bad_status +
           ": malformed record: answers[0].calls[0].exit_code is not an integer from -1 to 255\n"},
      {{"--from", other_probe},
       "Error reading --from " + other_probe +
           ": node \"ubuntu@192.0.2.11\": its answers are of probes olric; its subsystems run "
           "rqlite\n"},
      {{"--from", truncated},
       "Error reading --from " + truncated + ": truncated JSON (it ends at byte 100)\n"},
      {{"--from", records[0], other_inventory},
       "Error reading --from " + other_inventory +
           ": made from another inventory of environment \"devnet\" than " + records[0] +
           " (2 nodes, 3 there)\n"},
      {{"--from", records[0], "--env", "testnet"},
       "Error reading --from " + records[0] +
           ": a run of environment \"devnet\", not \"testnet\"\n"},
      {{"--from", records[0], "--subsystem", "olric"},
       "Error reading --from " + records[0] +
           ": node \"root@192.0.2.13\" was not probed for olric (saved with --subsystem rqlite)\n"},
  };
  ASSERT_TRUE(cluster_->ClearCalls().OK());
  for (const Case& c : cases) {
    const sim::ToolRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
  // --from-newest keeps one of the two.
  const sim::ToolRun newest = run({"--from", records[2], copy, "--from-newest"});
  EXPECT_EQ(newest.out.substr(0, newest.out.find('\n')),
            "Inspecting 2 of 3 devnet nodes [rqlite]...");
  EXPECT_EQ(newest.exit_code, 0) << newest.err;
  platform::Result<std::vector<sim::Call>> calls = cluster_->Calls();
  ASSERT_TRUE(calls.OK());
  EXPECT_TRUE(calls.value().empty()) << "--from called a node";
}

// --from with --save writes the records judged as one record, which judges
// as they do, under a narrower --subsystem too.
TEST_F(Shards, RecordOfRecordsJudgesAsTheyDo) {
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.12").OK());
  const std::vector<std::string> records = saveShards({"--all-checks"}, "s");
  const std::string merged = file("merged.json");
  const sim::ToolRun save = run({"--from", records[0], records[1], records[2], "--subsystem",
                                 "rqlite", "--save", merged, "-q"});
  ASSERT_EQ(save.exit_code, 1) << save.err;
  for (const std::vector<std::string>& judge :
       std::vector<std::vector<std::string>>{{}, {"--subsystem", "rqlite"}}) {
    std::vector<std::string> shards = {"--from",   records[0], records[1], records[2],
                                       "--format", "json",     "-q"};
    std::vector<std::string> again = {"--from", merged, "--format", "json", "-q"};
    shards.insert(shards.end(), judge.begin(), judge.end());
    again.insert(again.end(), judge.begin(), judge.end());
    const sim::ToolRun a = run(shards);
    const sim::ToolRun b = run(again);
    EXPECT_EQ(b.err, a.err) << testing::PrintToString(judge);
    EXPECT_EQ(judged(b.out).dump(1), judged(a.out).dump(1)) << testing::PrintToString(judge);
    EXPECT_EQ(b.exit_code, a.exit_code) << testing::PrintToString(judge);
  }
}

// --from NEW --since OLD lists what a run at NEW's time with --since OLD
// would have listed.
TEST_F(Shards, FromWithSinceComparesTwoRecords) {
  const std::string old_record = file("old.json");
  const std::string new_record = file("new.json");
  run(live({"--all-checks", "--save", old_record, "-q"}));
  ASSERT_TRUE(cluster_->MarkDown("192.0.2.13").OK());
  ASSERT_TRUE(cluster_->StopRQLite("192.0.2.12").OK());
  const sim::ToolRun live_since = run(live(
      {"--all-checks", "--since", old_record, "--save", new_record, "--format", "json", "-q"}));
  const sim::ToolRun from_since =
      run({"--from", new_record, "--since", old_record, "--format", "json", "-q"});
  const json a = json::parse(live_since.out, nullptr, false);
  const json b = json::parse(from_since.out, nullptr, false);
  ASSERT_FALSE(a.is_discarded()) << live_since.out;
  ASSERT_FALSE(b.is_discarded()) << from_since.out << from_since.err;
  ASSERT_FALSE(a["changes"]["results"].empty());
  EXPECT_EQ(b["changes"].dump(1), a["changes"].dump(1));
  EXPECT_EQ(from_since.exit_code, live_since.exit_code);
}

}  // namespace
