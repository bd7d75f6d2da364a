#include "pkg/inspector/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace inspector {
namespace {

class InventoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.OK()) << tmp_.error();
    dir_ = tmp_.path().string();
  }

  std::string Write(const std::string& content) {
    std::string path = dir_ + "/nodes.conf";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testsupport::TempDir tmp_{"inventory-test"};
  std::string dir_;
};

std::vector<std::string> Describe(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) {
    out.push_back("[" + n.Environment + "][" + n.User + "][" + n.Host + "][" + n.Password + "][" +
                  n.Role + "][" + n.SSHKey + "]");
  }
  return out;
}

TEST_F(InventoryTest, ParsesNodeLines) {
  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"# only comments\n\n   \n\t# indented comment\n", {}},
      {"devnet|ubuntu@192.0.2.10||nameserver|keys/devnet-ns1\n",
       {"[devnet][ubuntu][192.0.2.10][][nameserver][keys/devnet-ns1]"}},
      {"testnet|admin@192.0.2.20||", {"[testnet][admin][192.0.2.20][][][]"}},
      {"devnet|ubuntu@192.0.2.10||#1\n", {"[devnet][ubuntu][192.0.2.10][][#1][]"}},
      {"devnet | ubuntu@192.0.2.10 || node\n", {"[devnet ][ ubuntu][192.0.2.10 ][][ node][]"}},
      {"devnet|u@h|pw|role|keys/a|b|c\n", {"[devnet][u][h][pw][role][keys/a|b|c]"}},
      {"devnet|u@h|secret|role|\n", {"[devnet][u][h][secret][role][]"}},
      {"devnet|a@b@192.0.2.1|||\n", {"[devnet][a@b][192.0.2.1][][][]"}},
      {"devnet|@h|||\ndevnet|u@|||\n", {"[devnet][][h][][][]", "[devnet][u][][][][]"}},
      {"devnet|u@h1|p|r\r\ndevnet|u@h2|p|r\r\n",
       {"[devnet][u][h1][p][r][]", "[devnet][u][h2][p][r][]"}},
      {"devnet|u@h|p|r\ndevnet|u@h|p|r", {"[devnet][u][h][p][r][]", "[devnet][u][h][p][r][]"}},
      // Unicode white space (no-break space, en quad, ideographic space) is stripped.
      {"\xC2\xA0\xE2\x80\x80"
       "devnet|u@h|p|r\xE3\x80\x80\n",
       {"[devnet][u][h][p][r][]"}},
      {"\xC2\xA0# a comment after a no-break space\n", {}},
      // Tabs inside fields are data; a comment line may hold any control byte.
      {"devnet|u@h|p\tw|a\trole\n", {"[devnet][u][h][p\tw][a\trole][]"}},
      {std::string("# \0\x1b\n", 5), {}},
  };
  for (const Case& c : cases) {
    auto got = LoadNodes(Write(c.content));
    ASSERT_TRUE(got.OK()) << c.content << ": " << got.error().message;
    EXPECT_EQ(Describe(got.value()), c.want) << c.content;
  }
}

TEST_F(InventoryTest, ReportsBadLines) {
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"devnet|ubuntu@192.0.2.10\n", "line 1: expected at least 4 pipe-delimited fields, got 2"},
      {"# a\n# b\n# c\n\nbad\n", "line 5: expected at least 4 pipe-delimited fields, got 1"},
      {"devnet|u@h|p\n", "line 1: expected at least 4 pipe-delimited fields, got 3"},
      {"devnet|u@h|p|r\n\n\n#\n\n\ndevnet|ubuntu-192.0.2.10||\n",
       "line 7: expected user@host format, got \"ubuntu-192.0.2.10\""},
      {"devnet|say \"hi\"\\\x01||\n",
       "line 1: expected user@host format, got \"say \\\"hi\\\"\\\\\\x01\""},
      // A C0 control other than tab inside a field; the password is not shown.
      {std::string("devnet|ops@h1\0evil||node\n", 23),
       "line 1: expected no control characters in field 2, got \"ops@h1\\x00evil\""},
      {"#\ndev\x1bnet|u@h||\n",
       "line 2: expected no control characters in field 1, got \"dev\\x1bnet\""},
      {"devnet|u@h|se\rcret|node\n",
       "line 1: expected no control characters in field 3 (password)"},
      {"devnet|u@h||name\x7fserver\x01\n",
       "line 1: expected no control characters in field 4, got \"name\\x7fserver\\x01\""},
      {"devnet|u@h||node|keys/k\x0b"
       "1\n",
       "line 1: expected no control characters in field 5, got \"keys/k\\v1\""},
      // The first bad line wins, even when a later line is also bad.
      {"x\ndevnet|nohost||\n", "line 1: expected at least 4 pipe-delimited fields, got 1"},
  };
  for (const Case& c : cases) {
    auto got = LoadNodes(Write(c.content));
    ASSERT_FALSE(got.OK()) << c.content;
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST_F(InventoryTest, LineLengthLimitCountsEveryByteBeforeTheLineFeed) {
  const std::string prefix = "devnet|u@h||";
  auto line_of = [&](std::size_t size) { return prefix + std::string(size - prefix.size(), 'r'); };

  EXPECT_TRUE(LoadNodes(Write(line_of(65535) + "\n")).OK());
  EXPECT_TRUE(LoadNodes(Write(line_of(65535))).OK());
  EXPECT_TRUE(LoadNodes(Write(line_of(65534) + "\r\n")).OK());

  for (const std::string& content : {line_of(65536) + "\n", line_of(65536), line_of(65535) + "\r\n",
                                     "devnet|u@h||\n" + line_of(70000) + "\n"}) {
    auto got = LoadNodes(Write(content));
    ASSERT_FALSE(got.OK());
    EXPECT_EQ(got.error().message.rfind("reading config: ", 0), 0u) << got.error().message;
  }
}

TEST_F(InventoryTest, OpenFailuresNameThePath) {
  auto missing = LoadNodes(dir_ + "/absent.conf");
  ASSERT_FALSE(missing.OK());
  EXPECT_EQ(missing.error().message,
            "open config: open " + dir_ + "/absent.conf: No such file or directory");

  auto directory = LoadNodes(dir_);
  ASSERT_FALSE(directory.OK());
  EXPECT_EQ(directory.error().message, "open config: open " + dir_ + ": Is a directory");
}

TEST(FilterByEnv, KeepsExactMatchesInOrder) {
  std::vector<Node> nodes = {{"devnet", "a", "h1", "", "", ""},
                             {"Devnet", "b", "h2", "", "", ""},
                             {"devnet ", "c", "h3", "", "", ""},
                             {"devnet", "d", "h1", "", "", ""}};
  std::vector<std::string> users;
  for (const Node& n : FilterByEnv(nodes, "devnet")) users.push_back(n.User);
  EXPECT_EQ(users, (std::vector<std::string>{"a", "d"}));
  EXPECT_TRUE(FilterByEnv(nodes, "").empty());
}

TEST(FilterByHosts, GlobsAgainstHostOrTargetInOrder) {
  const std::vector<Node> nodes = {{"devnet", "ubuntu", "10.0.0.1", "", "", ""},
                                   {"devnet", "root", "10.0.0.2", "", "", ""},
                                   {"devnet", "ubuntu", "db-1.example", "", "", ""},
                                   {"devnet", "ubuntu", "10.0.0.10", "", "", ""}};
  using Patterns = std::vector<std::string>;
  struct Case {
    Patterns hosts, exclude;
    std::string want;  // the hosts kept, comma-separated
  };
  const Case cases[] = {
      {{}, {}, "10.0.0.1,10.0.0.2,db-1.example,10.0.0.10"},
      {{"10.0.0.?"}, {}, "10.0.0.1,10.0.0.2"},
      {{"root@*"}, {}, "10.0.0.2"},
      {{"db-*", "10.0.0.1"}, {}, "10.0.0.1,db-1.example"},  // inventory order, not pattern order
      {{"10.0.0.[12]*"}, {"*.10"}, "10.0.0.1,10.0.0.2"},
      {{}, {"ubuntu@*"}, "10.0.0.2"},
      {{"ubuntu"}, {}, ""},  // neither the user alone nor a substring matches
      {{"*"}, {"*"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> kept;
    for (const Node& n : FilterByHosts(nodes, c.hosts, c.exclude)) kept.push_back(n.Host);
    EXPECT_EQ(fmt::format("{}", fmt::join(kept, ",")), c.want)
        << testing::PrintToString(c.hosts) << " " << testing::PrintToString(c.exclude);
  }
}

TEST(Node, NameAndNameserverRole) {
  Node n{"devnet", "root", "192.0.2.7", "", "nameserver-ns1", ""};
  EXPECT_EQ(n.Name(), "root@192.0.2.7");
  for (const char* role : {"nameserver", "nameserver-ns1", "nameserver-2"}) {
    n.Role = role;
    EXPECT_TRUE(n.IsNameserver()) << role;
  }
  for (const char* role : {"Nameserver", "ns", "", "my-nameserver"}) {
    n.Role = role;
    EXPECT_FALSE(n.IsNameserver()) << role;
  }
}

}  // namespace
}  // namespace inspector

namespace inspector {
namespace {

// A byte-order mark before the first line is not part of its environment;
// every node knows its line.
TEST_F(InventoryTest, ByteOrderMarkIsSkippedAndLinesAreKept) {
  const std::string path = Write(
      "\xEF\xBB\xBF"
      "devnet|a@h1||node|k\n# comment\n\ndevnet|b@h2|pw|node\n");
  auto nodes = LoadNodes(path);
  ASSERT_TRUE(nodes.OK()) << nodes.error().message;
  ASSERT_EQ(nodes.value().size(), 2u);
  EXPECT_EQ(nodes.value()[0].Environment, "devnet");
  EXPECT_EQ(nodes.value()[0].Line, 1u);
  EXPECT_EQ(nodes.value()[1].Line, 4u);
  EXPECT_EQ(FilterByEnv(nodes.value(), "devnet").size(), 2u);
  // Not at the start of the file it is data, as before.
  auto later =
      LoadNodes(Write("devnet|a@h1||node|k\n\xEF\xBB\xBF"
                      "devnet|b@h2||node|k\n"));
  ASSERT_TRUE(later.OK());
  EXPECT_EQ(later.value()[1].Environment,
            "\xEF\xBB\xBF"
            "devnet");
}

TEST_F(InventoryTest, WarningsForDuplicateHostsAndOpenPasswordFiles) {
  struct Case {
    std::string content;
    mode_t mode;
    std::vector<std::string> want;  // with PATH for the file's path
  };
  const Case cases[] = {
      {"devnet|a@h1||node|k\ndevnet|b@h2||node|k\n", 0644, {}},
      {"devnet|a@h1|pw|node\n", 0600, {}},
      {"devnet|a@h1|pw|node\n",
       0640,
       {"permissions 0640 for \"PATH\" are too open: it holds passwords; chmod 600 it"}},
      {"devnet|a@h1||node|k\n#\ndevnet|root@h1||node|k\ntestnet|a@h1||node|k\n",
       0644,
       {"lines 1 and 3 of PATH both name host \"h1\": it is probed twice and reported once",
        "lines 1 and 4 of PATH both name host \"h1\": it is probed twice and reported once"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = Write(c.content);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    auto nodes = LoadNodes(path);
    ASSERT_TRUE(nodes.OK()) << nodes.error().message;
    std::vector<std::string> want;
    for (std::string w : c.want) {
      const std::size_t at = w.find("PATH");
      want.push_back(w.replace(at, 4, path));
    }
    EXPECT_EQ(InventoryWarnings(path, nodes.value()), want);
  }
}

TEST(FallbackInventoryPaths, UserConfigThenSystem) {
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string xdg = saved_xdg ? saved_xdg : "";
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(FallbackInventoryPaths(), (std::vector<std::string>{"/x/conf/velmo/remote-nodes.conf",
                                                                "/etc/velmo/remote-nodes.conf"}));
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  if (!home.empty() && home[0] == '/') {
    EXPECT_EQ(FallbackInventoryPaths()[0], home + "/.config/velmo/remote-nodes.conf");
  }
  if (saved_xdg) {
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace inspector

namespace inspector {
namespace {

// The hash is fixed: records and job runners of different machines and
// versions must place a node in the same shard.
TEST(Shards, HashIsFNV1a64OfUserAtHost) {
  EXPECT_EQ(NodeHash(""), 14695981039346656037ULL);
  EXPECT_EQ(NodeHash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(NodeHash("ubuntu@192.0.2.11"), 0xd3c4f1c6905db51cULL);
  EXPECT_EQ(NodeHash("\xff\x80"), 0x0a9a2607b6f6e56aULL) << "bytes are unsigned";
}

TEST(Shards, ParseTakesKOfNInPlainDecimal) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  const Case cases[] = {
      {"0/1", std::pair{0, 1}},
      {"2/3", std::pair{2, 3}},
      {"999999/1000000", std::pair{999999, 1000000}},
      {"3/3", std::nullopt},
      {"0/0", std::nullopt},
      {"1/1000001", std::nullopt},
      {"01/3", std::nullopt},
      {"-1/3", std::nullopt},
      {"+1/3", std::nullopt},
      {"1/3 ", std::nullopt},
      {"1", std::nullopt},
      {"/3", std::nullopt},
      {"1/", std::nullopt},
      {"1/2/3", std::nullopt},
      {"99999999999999999999/3", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Shard> got = ParseShard(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->Index, c.want->first) << c.text;
      EXPECT_EQ(got->Count, c.want->second) << c.text;
    }
  }
}

// For every N, the shards 0/N to N-1/N split the nodes: each node in
// exactly one of them, each shard in inventory order.
TEST(Shards, EveryNodeIsInExactlyOneShard) {
  std::vector<Node> nodes;
  for (int i = 0; i < 200; ++i) {
    Node n;
    n.User = i % 3 == 0 ? "root" : "ubuntu";
    n.Host = fmt::format("10.0.{}.{}", i / 250, i % 250);
    n.Line = static_cast<std::size_t>(i + 1);
    nodes.push_back(n);
  }
  for (std::uint64_t count : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    std::vector<int> seen(nodes.size(), 0);
    std::size_t non_empty = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::vector<Node> kept = FilterByShard(nodes, Shard{k, count});
      non_empty += kept.empty() ? 0 : 1;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        ++seen[kept[i].Line - 1];
        if (i > 0) {
          EXPECT_LT(kept[i - 1].Line, kept[i].Line) << "shard " << k << "/" << count;
        }
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(nodes.size()))
        << "N=" << count;
    if (count <= 7) {
      EXPECT_EQ(non_empty, count) << "200 nodes leave no shard of " << count << " empty";
    }
  }
}

}  // namespace
}  // namespace inspector
