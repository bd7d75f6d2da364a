/*
 * Pins the behaviour of Parse, Load and ApplyMutes to exact texts, so a reworded error or skip
 * message breaks these tests as surely as a changed rule does. Most inputs are short TOML strings
 * parsed under a made-up path, which then shows up in the errors and in the muted messages. One
 * test goes through faults one by one, another reads a whole file field by field, and the mute
 * test runs the parsed mutes over ready-made results on two days. The last test reads the example
 * from the source tree, and so depends on its contents.
 */
#include "pkg/inspector/expect/expect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using inspector::CheckResult;

// Every fault of a file is one line naming where it is.
TEST(ExpectParse, EachFaultIsOneLineWithFileLineAndColumn) {
  // The whole message is compared, position and lists of known keys included; a key added to the
  // format changes several of these rows.
  struct Case {
    std::string text;
    std::string error;
  };
  // The position points at the narrowest culprit: an unknown key at the key, a bad value at the
  // value, a bad list element at that element (column 19 for the 3 in the units row), and a mute
  // without a check at its header. The row with warn = 20 alone fails because the pair is compared
  // after the defaults are filled in, here with fail = 10.
  const Case cases[] = {
      {"all_checks = = true\n",
       "f.toml:1:14: Error while parsing value: could not determine value type"},
      {"all_check = true\n",
       "f.toml:1:1: unknown key \"all_check\" (known: all_checks, timeout, "
       "connect_timeout, compact, thresholds, roles, mute)"},
      {"format = \"json\"\n",
       "f.toml:1:1: format cannot be set here: give --format on the command line (the plugin mode "
       "reads it from there alone)"},
      {"\n\ncompact = \"yes\"\n",
       "f.toml:3:11: compact must be a boolean (true or false), not a string"},
      {"timeout = 30\n", "f.toml:1:11: timeout must be a string, not an integer"},
      {"timeout = \"30 s\"\n",
       "f.toml:1:11: timeout must be a duration such as \"45s\": invalid duration \"30 s\""},
      {"connect_timeout = \"0s\"\n",
       "f.toml:1:19: connect_timeout must be positive and at most 24h"},
      {"[thresholds.\"rqlite.fsm_pendin\"]\nwarn = 1\n",
       "f.toml:1:13: unknown check \"rqlite.fsm_pendin\""},
      {"[thresholds.\"rqlite.voter\"]\n", "f.toml:1:13: check \"rqlite.voter\" has no thresholds"},
      {"[thresholds.\"rqlite.fsm_pending\"]\nwarn = 1\nwran = 2\n",
       "f.toml:3:1: unknown key \"wran\" in [thresholds.\"rqlite.fsm_pending\"] (known: warn, fail)"},
      {"[thresholds.\"rqlite.fsm_pending\"]\nwarn = \"5\"\n",
       "f.toml:2:8: warn must be an integer, not a string"},
      {"[thresholds.\"rqlite.fsm_pending\"]\nwarn = -1\n",
       "f.toml:2:8: warn = -1 is out of range (0 to 9007199254740992)"},
      {"[thresholds.\"system.disk\"]\nfail = 101\n",
       "f.toml:2:8: fail = 101 is out of range (0 to 100)"},
      {"[thresholds.\"rqlite.fsm_pending\"]\nwarn = 20\n",
       "f.toml:2:8: warn = 20 is above fail = 10 in [thresholds.\"rqlite.fsm_pending\"]"},
      {"[thresholds.\"rqlite.snapshot_recent\"]\nfail = 3\n",
       "f.toml:2:1: unknown key \"fail\" in [thresholds.\"rqlite.snapshot_recent\"] (known: warn)"},
      {"[thresholds.\"rqlite.db_size_convergence\"]\nwarn = 0.5\n",
       "f.toml:2:8: warn = 0.5 is out of range (1 to 1000000)"},
      {"thresholds = 3\n", "f.toml:1:14: thresholds must be a table, not an integer"},
      {"[roles.replica]\nvoter = \"no\"\n",
       "f.toml:2:9: voter must be a boolean (true or false), not a string"},
      {"[roles.replica]\nunits = [\"caddy\", 3]\n",
       "f.toml:2:19: each element of units must be a string, not an integer"},
      {"[roles.replica]\nvotes = false\n",
       "f.toml:2:1: unknown key \"votes\" in [roles.\"replica\"] (known: voter, units, nameserver)"},
      {"[[mute]]\nnodes = [\"a\"]\n", "f.toml:1:1: [[mute]] needs check = \"ID\""},
      {"[[mute]]\ncheck = \"rqlite.votr\"\n", "f.toml:2:9: unknown check \"rqlite.votr\""},
      {"[[mute]]\ncheck = \"rqlite.voter\"\nuntil = \"2027-01-01\"\n",
       "f.toml:3:9: until must be a date (2027-03-01), not a string"},
      {"[[mute]]\ncheck = \"rqlite.voter\"\nreason = \"x\"\n",
       "f.toml:3:1: unknown key \"reason\" in [[mute]] (known: check, nodes, until)"},
      {"mute = 1\n", "f.toml:1:8: mute must be a list of tables ([[mute]]), not an integer"},
      {"[[mute]]\ncheck = \"rqlite.voter\"\nnodes = []\n",
       "f.toml:3:9: nodes lists no node (leave it out to mute every result)"},
  };
  for (const Case& c : cases) {
    // The messages alone would not tell which row failed, as the loop shares its assertions; the
    // trace adds the input.
    SCOPED_TRACE(c.text);
    platform::Result<expect::File> got = expect::Parse(c.text, "f.toml");
    // Must stop here on success, since there is then no error to read below.
    ASSERT_FALSE(got.OK());
    EXPECT_EQ(got.error().message, c.error);
  }
}

// A whole file: defaults, levels (those not given keep theirs), roles and
// mutes with the lines they stand on.
TEST(ExpectParse, ReadsEveryPartOfAFile) {
  // The blank line counts: the mute's header is the eleventh line, which the Line check below
  // relies on. The date stands without quotes, as a quoted one is a string and is refused.
  const std::string text =
      "all_checks = true\n"
      "timeout = \"45s\"\n"
      "[thresholds.\"rqlite.fsm_pending\"]\n"
      "warn = 5\n"
      "[thresholds.\"rqlite.db_size_convergence\"]\n"
      "warn = 2\n"
      "[roles.replica]\n"
      "voter = false\n"
      "units = [\"zelnar-node\"]\n"
      "\n"
      "[[mute]]\n"
      "check = \"system.disk\"\n"
      "nodes = [\"192.0.2.13\"]\n"
      "until = 2027-03-01\n";
  platform::Result<expect::File> got = expect::Parse(text, "/x/inspect.toml");
  ASSERT_TRUE(got.OK()) << got.error().message;
  const expect::File& f = got.value();
  EXPECT_EQ(f.Defaults.all_checks, true);
  EXPECT_EQ(f.Defaults.timeout, std::chrono::seconds(45));
  // Tests that the optional is empty, not that its value is false: the file does not mention
  // compact, so the command must be able to tell it was not given.
  EXPECT_FALSE(f.Defaults.compact);
  EXPECT_EQ(f.Expectations.Thresholds.fsm_pending.warn, 5u);
  // The file sets warn alone, so fail keeps the default of 10.
  EXPECT_EQ(f.Expectations.Thresholds.fsm_pending.fail, 10u);
  // Written as the integer 2 in the file; this level is a ratio and takes whole numbers as well as
  // fractions.
  EXPECT_EQ(f.Expectations.Thresholds.db_size_ratio_warn, 2.0);
  ASSERT_EQ(f.Expectations.Roles.size(), 1u);
  EXPECT_EQ(f.Expectations.Roles[0].Role, "replica");
  EXPECT_EQ(f.Expectations.Roles[0].Voter, false);
  EXPECT_EQ(f.Expectations.Roles[0].Units, std::vector<std::string>{"zelnar-node"});
  ASSERT_EQ(f.Mutes.size(), 1u);
  EXPECT_EQ(f.Mutes[0].Line, 11u);
  EXPECT_EQ(f.Mutes[0].Until, (expect::Date{2027, 3, 1}));

  // Roles are matched exactly, not by prefix.
  inspector::Node replica, replica2;
  replica.Role = "replica";
  replica2.Role = "replica2";
  // The role sets voter = false, which is what makes its nodes declared non-voters; replica2 has
  // no entry of its own and stays undeclared.
  EXPECT_TRUE(f.Expectations.DeclaredNonVoter(replica));
  EXPECT_FALSE(f.Expectations.DeclaredNonVoter(replica2));
}

// A mute in force turns each result of its check (on its nodes) into a
// skip that says where it was muted and what the result was; one past its
// day leaves the results alone.
TEST(ExpectMutes, MuteUntilItsDayOnItsNodes) {
  platform::Result<expect::File> got = expect::Parse(
      "[[mute]]\ncheck = \"rqlite.voter\"\nnodes = [\"192.0.2.12\"]\nuntil = 2027-01-02\n"
      "[[mute]]\ncheck = \"rqlite.quorum\"\n",
      "m.toml");
  ASSERT_TRUE(got.OK()) << got.error().message;
  const std::vector<CheckResult> results = {
      inspector::Warn("rqlite.voter", "Node is voter", "rqlite", "ubuntu@192.0.2.12", "voter=false",
                      inspector::Severity::Low),
      inspector::Warn("rqlite.voter", "Node is voter", "rqlite", "root@192.0.2.13", "voter=false",
                      inspector::Severity::Low),
      inspector::Fail("rqlite.quorum", "Quorum maintained", "rqlite", "", "lost",
                      inspector::Severity::Critical),
  };
  struct Case {
    expect::Date today;
    std::vector<std::string> statuses;
    std::string first_message;
  };
  // The two days sit on either side of the limit: on 2027-01-02, the until date itself, the mute
  // still holds, and on 2027-01-03 it no longer does.
  for (const Case& c :
       {Case{{2027, 1, 2}, {"skip", "warn", "skip"}, "muted in m.toml:1 (was warn: voter=false)"},
        Case{{2027, 1, 3}, {"warn", "warn", "skip"}, "voter=false"}}) {
    // ApplyMutes rewrites the list in place, so each day starts from a fresh copy; otherwise the
    // skips of the first day would carry over to the second.
    std::vector<CheckResult> r = results;
    expect::ApplyMutes(got.value(), c.today, r);
    // A muted result is changed, not removed, so the count stays at three; the indexing below
    // needs that too.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{r[0].Status, r[1].Status, r[2].Status}), c.statuses);
    EXPECT_EQ(r[0].Message, c.first_message);
    EXPECT_EQ(r[2].Message, "muted in m.toml:5 (was fail: lost)");
  }
}

// The example installed with the package parses.
TEST(ExpectParse, TheExampleFileParses) {
  platform::Result<expect::File> got =
      expect::Load((testsupport::SourceRoot() / "share/doc/examples/inspect.toml").string());
  ASSERT_TRUE(got.OK()) << got.error().message;
  // Tied to the example's text: adding a role there means changing this number.
  EXPECT_EQ(got.value().Expectations.Roles.size(), 1u);
}

}  // namespace
