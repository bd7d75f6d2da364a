/*
 * Drives the inspect command in-process: argument vectors go into RunInspect with string streams
 * in place of the standard ones, and the status and both texts are compared with tables of
 * expected results. A fixture gives each of these tests its own small inventory in a temporary
 * directory, and run() gathers what one call left behind. Cases that get as far as a report choose
 * subsystems that select no probe, so they need no reachable node and their results come out the
 * same on any machine. The scan for the plugin format and the progress line are tested without the
 * fixture, since they work on their arguments alone.
 */
#include "pkg/cli/inspect_command.h"
#include "pkg/cli/progress.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/cli/version.h"
#include "tests/support/test_support.h"

namespace cli {
namespace {

// The usage text is compared byte for byte, so adding, renaming or rewording a flag means changing
// it here too. Flags stand in alphabetical order whatever order they are defined in. The
// one-letter -q has its help on the same line after a tab, the longer names have theirs on the
// next line. The help flags themselves are accepted but not listed.
const std::string kUsage =
    "Usage: velmo inspect [flags]\n"
    "\n"
    "Inspect cluster health by SSHing into nodes and running checks.\n"
    "\n"
    "Flags:\n"
    "  -ai\n"
    "    \tEnable AI analysis of failures (requires --api-key)\n"
    "  -all-checks\n"
    "    \tAlso judge Olric, IPFS, CoreDNS, WireGuard, the host and SSH reach, not only RQLite\n"
    "  -api-key string\n"
    "    \tOpenRouter API key (or OPENROUTER_API_KEY env)\n"
    "  -color string\n"
    "    \tColour the status words (auto, always, never; auto: on a terminal without NO_COLOR) (default \"auto\")\n"
    "  -compact\n"
    "    \tTable: one line per check with the count per status; details only for what is not OK\n"
    "  -config string\n"
    "    \tPath to remote-nodes.conf (default \"scripts/remote-nodes.conf\")\n"
    "  -connect-timeout duration\n"
    "    \tSSH connect timeout (whole seconds; a fraction rounds up) (default 10s)\n"
    "  -env string\n"
    "    \tEnvironment to inspect (devnet, testnet)\n"
    "  -exclude string\n"
    "    \tLeave out nodes whose host or user@host matches one of these globs (comma-separated)\n"
    "  -expect string\n"
    "    \tTOML file of levels, roles, mutes and defaults (none: no file; without the flag "
    "~/.config/velmo/inspect.toml, else /etc/velmo/inspect.toml)\n"
    "  -fanout string\n"
    "    \tCall at most this many nodes at once, the next as one ends (auto: by descriptors, memory "
    "and CPUs; 0: no limit) (default \"auto\")\n"
    "  -format string\n"
    "    \tOutput format (table, json, prometheus, openmetrics, nagios) (default \"table\")\n"
    "  -from string\n"
    "    \tJudge the --save records in this file and the files after it instead of calling nodes\n"
    "  -from-newest\n"
    "    \tWith --from: a node in several records is judged from the newest\n"
    "  -hosts string\n"
    "    \tInspect only nodes whose host or user@host matches one of these globs (comma-separated)\n"
    "  -listen string\n"
    "    \tServe the metrics on ADDR:PORT (loopback without ADDR), one inspection per scrape, until stopped\n"
    "  -min-interval duration\n"
    "    \tWith --listen: serve a result younger than this again instead of inspecting anew\n"
    "  -model string\n"
    "    \tOpenRouter model for AI analysis (default \"anthropic/claude-sonnet-4-5\")\n"
    "  -multiplex\n"
    "    \tLog into each node once and run all its probes over that connection (default true)\n"
    "  -only string\n"
    "    \tList only results of these statuses (fail,warn,pass,skip); the summary counts all\n"
    "  -q\tShort for --quiet\n"
    "  -quiet\n"
    "    \tStandard output is the report alone: no headline, --verbose's lines to standard error\n"
    "  -raw\n"
    "    \tPrint what each node's probes printed instead of the report, nodes that answered alike together\n"
    "  -save string\n"
    "    \tAlso write a record of this run (every result, time, selection, nodes) to this file, mode 0600\n"
    "  -shard string\n"
    "    \tInspect only the nodes in shard K of N (K/N): those whose hash of user@host modulo N is K\n"
    "  -since string\n"
    "    \tAfter the report, list what changed since the run in this file (a --save record or a JSON report)\n"
    "  -subsystem string\n"
    "    \tSubsystem to inspect (rqlite,olric,ipfs,dns,wg,system,network,all) (default \"all\")\n"
    "  -timeout duration\n"
    "    \tSSH command timeout (default 30s)\n"
    "  -verbose\n"
    "    \tVerbose output\n"
    "  -version\n"
    "    \tPrint the version and exit\n"
    "  -watch duration\n"
    "    \tTable: run again every this long until interrupted; on a terminal redraw the screen, changed "
    "lines marked *\n"
    "\n"
    "Examples:\n"
    "  velmo inspect --config scripts/remote-nodes.conf --env devnet\n"
    "  velmo inspect --env devnet --subsystem rqlite --format json\n"
    "  velmo inspect --env devnet --verbose\n";

// The two streams are kept apart because which one a text goes to is part of what the tests check,
// for instance that the usage goes to standard error even when help was asked for.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Leaves the terminal and process set arguments at their defaults. The command therefore sees two
// streams that are not terminals, so no colour or progress line gets into the compared texts, and
// it runs any calls in a process set of its own.
Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = RunInspect(args, out, err);
  return {status, out.str(), err.str()};
}

// GoogleTest builds a new fixture object for each test, so files that one test adds to the
// directory are not seen by another.
class InspectCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion returns from SetUp at once and GoogleTest then skips the test body, so
    // nothing is written under an empty path when the directory could not be made.
    ASSERT_TRUE(tmp_.OK()) << tmp_.error();
    dir_ = tmp_.path().string();
    inventory_ = dir_ + "/nodes.conf";
    // The expected texts rest on these lines: two devnet nodes give "2 devnet nodes", and devnet
    // coming before testnet gives "known environments: devnet, testnet". The first node line has
    // five fields with the third empty, the others have four, so both shapes are loaded. The
    // stream is a temporary, closed at the end of this statement, so the file is complete before
    // its mode is changed.
    std::ofstream(inventory_) << "# test inventory\n"
                                 "devnet|ubuntu@192.0.2.11||nameserver|keys/k1\n"
                                 "devnet|ubuntu@192.0.2.12|pw|node\n"
                                 "testnet|ubuntu@192.0.2.21|pw|node\n";
    // Sets mode 0600 outright instead of leaving it to the umask of whoever runs the tests.
    std::filesystem::permissions(
        inventory_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  testsupport::TempDir tmp_{"inspect-cmd"};
  // Also the base for paths the tests make up, such as absent.conf, which must not exist, and it
  // serves as a config path that is a directory.
  std::string dir_;
  std::string inventory_;
};

// Help wins over the unknown flag after it: the status is 0 and no error line precedes the usage.
// The valid --env before it shows that help need not come first.
TEST_F(InspectCommandTest, HelpPrintsUsageAndSucceeds) {
  for (const char* flag : {"-h", "-help", "--h", "--help"}) {
    Outcome r = run({"--env", "devnet", flag, "--nope"});
    EXPECT_EQ(r.status, kExitOK) << flag;
    EXPECT_EQ(r.err, kUsage) << flag;
    EXPECT_EQ(r.out, "") << flag;
  }
}

// --version answers on standard output before any other flag is looked at;
// a malformed command line still wins, and --version=false is no request.
TEST_F(InspectCommandTest, VersionPrintsNameVersionAndRevision) {
  // The checks down to the end of the branch pin the text of the version line itself. Without them
  // the cases below, which compare the output with VersionLine(), would accept whatever that
  // function returned.
  const std::string line = VersionLine();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // result is 0 or npos.
  EXPECT_EQ(line.rfind(std::string("inspector ") + kVersion, 0), 0u) << line;
  // Which form is right depends on whether the build was given a revision. An empty one must leave
  // out the whole parenthesis, not print it empty.
  if (kRevision[0] != '\0') {
    EXPECT_EQ(line, std::string("inspector ") + kVersion + " (revision " + kRevision + ")\n");
  } else {
    EXPECT_EQ(line, std::string("inspector ") + kVersion + "\n");
  }

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // A missing inventory or an unknown environment does not matter once the version is asked for,
  // because neither is looked up. The last row differs from help: --nope after --version is still
  // an error, as the version is answered after the whole command line has parsed, while -h ends
  // parsing where it stands.
  const std::vector<Case> cases = {
      {{"--version"}, kExitOK, line, ""},
      {{"-version", "--config", dir_ + "/absent.conf", "--env", "devnet"}, kExitOK, line, ""},
      {{"--env", "nowhere", "--version=true"}, kExitOK, line, ""},
      {{"--version=false"}, kExitFailed, "", "Error: --env is required (devnet, testnet)\n"},
      {{"--version", "--nope"}, kExitUsage, "", "flag provided but not defined: -nope\n" + kUsage},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    // Indexing the first argument is fine because no row has an empty list; a row without
    // arguments would need another label here.
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(InspectCommandTest, MalformedCommandLinesExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    // The first line of standard error without its newline; the loop adds the newline and the
    // usage.
    std::string line;
  };
  // Messages name the flag with one dash however it was typed, and quote the value as given. The
  // --watch rows show the order of its checks: "2" has no unit and does not parse, "0" parses
  // without one but is not positive, and "1ns" is positive but under the minimum of 1s. "-2s" is
  // taken as the value although it begins with a dash. For --shard, 3/3 fails because K counts
  // from 0 and must stay below N.
  const std::vector<Case> cases = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--env"}, "flag needs an argument: -env"},
      {{"--env", "devnet", "--timeout"}, "flag needs an argument: -timeout"},
      {{"--timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"--timeout=1x"}, "invalid value \"1x\" for flag -timeout: parse error"},
      {{"--verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"--ai=2"}, "invalid boolean value \"2\" for -ai: parse error"},
      {{"---env", "devnet"}, "bad flag syntax: ---env"},
      {{"-=devnet"}, "bad flag syntax: -=devnet"},
      {{"--only=bogus"},
       "invalid value \"bogus\" for flag -only: unknown status \"bogus\" (want fail, warn, pass or skip)"},
      {{"--only", "fail,,warn"},
       "invalid value \"fail,,warn\" for flag -only: unknown status \"\" (want fail, warn, pass or skip)"},
      {{"--only=FAIL"},
       "invalid value \"FAIL\" for flag -only: unknown status \"FAIL\" (want fail, warn, pass or skip)"},
      {{"--color=sometimes"},
       "invalid value \"sometimes\" for flag -color: want auto, always or never"},
      {{"--hosts="}, "invalid value \"\" for flag -hosts: empty pattern"},
      {{"--exclude", "a,,b"}, "invalid value \"a,,b\" for flag -exclude: empty pattern"},
      {{"--since="}, "invalid value \"\" for flag -since: empty path"},
      {{"--watch=0"}, "invalid value \"0\" for flag -watch: must be positive"},
      {{"--watch", "-2s"}, "invalid value \"-2s\" for flag -watch: must be positive"},
      {{"--watch=2"}, "invalid value \"2\" for flag -watch: parse error"},
      {{"--watch=1ns"}, "invalid value \"1ns\" for flag -watch: must be at least 1s"},
      {{"--watch", "999ms"}, "invalid value \"999ms\" for flag -watch: must be at least 1s"},
      {{"--shard", "3/3"},
       "invalid value \"3/3\" for flag -shard: want K/N with 0 <= K < N <= 1000000"},
      {{"--shard=1"}, "invalid value \"1\" for flag -shard: want K/N with 0 <= K < N <= 1000000"},
      {{"--from="}, "invalid value \"\" for flag -from: empty path"},
      // Flags may follow --from's files, and are parsed as flags.
      {{"--from", "a.json", "b.json", "--nope"}, "flag provided but not defined: -nope"},
      // The first error ends parsing.
      {{"--nope", "--timeout", "bad"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, kExitUsage) << c.line;
    // Comparing the whole text, not just its start, also proves that one error is reported: the
    // last row has two mistakes, and a second message would break the match.
    EXPECT_EQ(r.err, c.line + "\n" + kUsage);
    EXPECT_EQ(r.out, "");
  }
}

// --watch redraws the table only: any other format is a malformed command
// line, one error line without the usage, found before the run's own
// errors (no --env here); under the plugin convention it is UNKNOWN.
TEST_F(InspectCommandTest, WatchWithAnotherFormatIsACommandLineError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Empty for an ordinary command line error. Under the plugin format it holds the one status
    // line that a monitoring system reads.
    std::string out;
    std::string err;
  };
  // The clash is looked for after parsing, so unlike a malformed flag it gives way to --version,
  // which still prints its line and exits 0. An unknown format such as "xml" gets the same message
  // as a known one. When --watch clashes with both the format and --from, the format is reported,
  // as the last row shows. The .json files are not created by the test, and the expected errors do
  // not mention them, since the run ends before they matter.
  const Case cases[] = {
      {{"--watch=1s", "--format=json"},
       kExitUsage,
       "",
       "Error: --watch works only with --format=table, not \"json\"\n"},
      {{"--format", "openmetrics", "--watch", "1m"},
       kExitUsage,
       "",
       "Error: --watch works only with --format=table, not \"openmetrics\"\n"},
      {{"--config", inventory_, "--env", "devnet", "--watch=1s", "--format=xml"},
       kExitUsage,
       "",
       "Error: --watch works only with --format=table, not \"xml\"\n"},
      {{"--watch=1s", "--format=nagios"},
       kExitUnknown,
       "VELMO INSPECT UNKNOWN - malformed command line (see standard error)\n",
       "Error: --watch works only with --format=table, not \"nagios\"\n"},
      {{"--watch=1s", "--format=json", "--version"}, kExitOK, VersionLine(), ""},
      {{"--from", "a.json", "--watch=1s"},
       kExitUsage,
       "",
       "Error: --watch does not work with --from (the records do not change)\n"},
      // The plugin's convention is found past --from's files.
      {{"--from", "a.json", "b.json", "--watch=1s", "--format=nagios"},
       kExitUnknown,
       "VELMO INSPECT UNKNOWN - malformed command line (see standard error)\n",
       "Error: --watch works only with --format=table, not \"nagios\"\n"},
  };
  for (const Case& c : cases) {
    // Adds the arguments to any failure reported in this iteration, as the rows share their checks
    // and would otherwise be hard to tell apart.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(InspectCommandTest, RunsThatCannotStartExitOne) {
  struct Case {
    std::vector<std::string> args;
    // The whole of standard error. These command lines parse, so no usage follows the message.
    std::string err;
  };
  // Environment names are compared with case, so "Devnet" finds nothing. A quote or newline in the
  // name is printed escaped, which keeps the message on its own line. The --hosts glob here fits
  // the testnet node alone, showing that the environment is applied as well as the pattern, and
  // "ubuntu@*" is matched against user@host and leaves out both devnet nodes. An environment that
  // exists but is filtered down to nothing gets a different message from one that is unknown.
  const std::vector<Case> cases = {
      {{}, "Error: --env is required (devnet, testnet)\n"},
      // A leading non-flag stops parsing, so --env is never seen.
      {{"inspect", "--env", "devnet"}, "Error: --env is required (devnet, testnet)\n"},
      // A boolean never takes the next argument: parsing stops at "false".
      {{"--verbose", "false", "--env", "devnet"}, "Error: --env is required (devnet, testnet)\n"},
      {{"--config", inventory_, "--env", "Devnet"},
       "Error: no nodes found for environment \"Devnet\"\nknown environments: devnet, testnet\n"},
      // A watch that cannot start ends as one run does.
      {{"--watch=1s", "--config", inventory_, "--env", "Devnet"},
       "Error: no nodes found for environment \"Devnet\"\nknown environments: devnet, testnet\n"},
      {{"--config", inventory_, "--env", "dev\"net\n"},
       "Error: no nodes found for environment \"dev\\\"net\\n\"\nknown environments: devnet, testnet\n"},
      {{"--config", inventory_, "--env", "devnet", "--hosts", "192.0.2.2*"},
       "Error: no nodes of environment \"devnet\" match --hosts and --exclude\n"},
      {{"--config", inventory_, "--env", "devnet", "--exclude", "ubuntu@*"},
       "Error: no nodes of environment \"devnet\" match --hosts and --exclude\n"},
      {{"--config", dir_ + "/absent.conf", "--env", "devnet"},
       "Error loading config: open config: open " + dir_ +
           "/absent.conf: No such file or directory\n"},
      {{"--config", dir_, "--env", "devnet"},
       "Error loading config: open config: open " + dir_ + ": Is a directory\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, kExitFailed) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Subsystem values that select no probe and no checker reach the report
// without touching any node.
TEST_F(InspectCommandTest, HeadlineShowsTheSubsystemList) {
  struct Case {
    std::vector<std::string> extra;
    std::string headline;
    int warnings = 0;  // lines for names nothing knows
  };
  // Names are split at commas and taken as they stand. "RQLITE, olric,,network" gives "RQLITE", "
  // olric", "" and "network", of which the first three are unknown by case, leading space and
  // emptiness, hence 3 warnings. "JSON" is likewise an unknown format: one warning, then the
  // table. Unknown names do not change the exit status. "2 of 2" shows that the longer headline
  // depends on --hosts being given, not on a node being left out.
  const std::vector<Case> cases = {
      {{"--subsystem", ""}, "Inspecting 2 devnet nodes []...\n\n", 1},
      {{"--subsystem", "network"}, "Inspecting 2 devnet nodes [network]...\n\n"},
      {{"--subsystem", "RQLITE, olric,,network"},
       "Inspecting 2 devnet nodes [RQLITE, olric,,network]...\n\n",
       3},
      {{"--subsystem=network", "--format", "JSON"},
       "Inspecting 2 devnet nodes [network]...\n\n",
       1},
      {{"--subsystem", "network", "--ai", "--model", "m", "--api-key", "k"},
       "Inspecting 2 devnet nodes [network]...\n\n"},
      // Choosing hosts shows how many of the environment's nodes are inspected.
      {{"--subsystem", "network", "--hosts", "*.12"},
       "Inspecting 1 of 2 devnet nodes [network]...\n\n"},
      {{"--subsystem", "network", "--hosts", "*"},
       "Inspecting 2 of 2 devnet nodes [network]...\n\n"},
      {{"--subsystem", "network", "--exclude", "*.12,nothing"},
       "Inspecting 1 of 2 devnet nodes [network]...\n\n"},
      {{"--subsystem", "network", "--only", "fail", "--color", "always"},
       "Inspecting 2 devnet nodes [network]...\n\n"},
  };
  for (const Case& c : cases) {
    // The shared flags use a single dash, once with a separate value and once with "=", so these
    // spellings are tested along with the rows.
    std::vector<std::string> args = {"-config", inventory_, "-env=devnet"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome r = run(args);
    EXPECT_EQ(r.status, kExitOK);
    std::size_t warnings = 0;
    // Counts the matches: stepping one past the start of each lets the next search go on from
    // there, and npos ends the loop.
    for (std::size_t at = 0; (at = r.err.find("warning: unknown ", at)) != std::string::npos; ++at)
      ++warnings;
    EXPECT_EQ(warnings, static_cast<std::size_t>(c.warnings)) << r.err;
    // An exact match, so it also shows that the warnings counted above stay off standard output.
    EXPECT_EQ(r.out, c.headline + "No checks executed.\n");
  }
}

// Without --quiet the headline and the verbose lines come before the JSON on the same stream, so a
// reader that wants JSON alone needs the quiet flag tested next.
TEST_F(InspectCommandTest, VerboseAndJsonFormat) {
  Outcome r = run({"--config", inventory_, "--env", "devnet", "--subsystem", "network", "--verbose",
                   "--timeout", "1m30s", "--format", "json"});
  EXPECT_EQ(r.status, kExitOK);
  // Stops just before the time the collection took, which differs from run to run.
  const std::string head =
      "Inspecting 2 devnet nodes [network]...\n\n"
      "Collecting data from 2 nodes (timeout: 1m30s)...\n"
      "Collection complete in ";
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  // The leading "s" is the unit that ends the collection time; a blank line then separates it from
  // the report.
  EXPECT_NE(r.out.find("s\n\n{\n  \"summary\": {\n    \"passed\": 0,"), std::string::npos) << r.out;
  // With no results the list is written as null, not as an empty array, and the report ends with
  // the closing brace and a newline.
  EXPECT_NE(r.out.find("\"checks\": null\n}\n"), std::string::npos) << r.out;
}

// -q and --quiet leave standard output to the report alone, table and
// JSON alike: no headline, and --verbose's lines on standard
// error.
TEST_F(InspectCommandTest, QuietLeavesStandardOutputToTheReport) {
  struct Case {
    std::vector<std::string> extra;
    // Only the start of standard output is compared. That is enough to show that nothing comes
    // before the report.
    std::string out;
  };
  const std::string json_report = "{\n  \"summary\": {\n    \"passed\": 0,";
  const Case cases[] = {
      {{"-q"}, "No checks executed.\n"},
      {{"--quiet", "--format", "json"}, json_report},
      {{"-quiet=true", "-format=json"}, json_report},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    // --verbose is in the shared arguments so that there are lines to move: the test would prove
    // little about the streams if none were printed.
    std::vector<std::string> args = {"--config", inventory_,  "--env",     "devnet", "--subsystem",
                                     "network",  "--verbose", "--timeout", "1m30s"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome r = run(args);
    EXPECT_EQ(r.status, kExitOK);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    const std::string verbose =
        "Collecting data from 2 nodes (timeout: 1m30s)...\nCollection complete in ";
    EXPECT_EQ(r.err.substr(0, verbose.size()), verbose);
  }
}

// An environment with no nodes names those the inventory has, once each
// in inventory order; an inventory of no nodes has none.
TEST_F(InspectCommandTest, NoNodesNamesTheKnownEnvironments) {
  const std::string other = dir_ + "/other.conf";
  // Four nodes but three names: the two testnet lines are not next to each other, so dropping only
  // neighbouring repeats would list testnet twice. The order also differs from the alphabetical
  // one, which shows that the names are not sorted.
  std::ofstream(other) << "testnet|ubuntu@192.0.2.21|pw|node\n"
                          "devnet|ubuntu@192.0.2.11|pw|node\n"
                          "testnet|ubuntu@192.0.2.22|pw|node\n"
                          "stage|ubuntu@192.0.2.31|pw|node\n";
  // A file holding just a comment loads without error, so the run fails for want of nodes and the
  // list of environments reads "none".
  const std::string empty = dir_ + "/empty.conf";
  std::ofstream(empty) << "# no nodes yet\n";
  // These files are made outside SetUp, so they have to be given the same mode as the fixture's
  // inventory.
  for (const std::string& path : {other, empty}) {
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  struct Case {
    std::string config;
    std::string known;
  };
  const Case cases[] = {
      {other, "testnet, devnet, stage"},
      {empty, "none"},
  };
  for (const Case& c : cases) {
    Outcome r = run({"--config", c.config, "--env", "prod"});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_EQ(r.err, "Error: no nodes found for environment \"prod\"\nknown environments: " +
                         c.known + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// The scan for --format=nagios reads the arguments as the parser does (the
// values of flags that take one, the end of the flags, the last value
// given) and goes on past a malformed argument.
TEST(WantsNagios, ReadsTheArgumentsAsTheParserDoes) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  // The scan must know which flags take a value. In "--subsystem nagios" the word belongs to
  // another flag, and after the boolean --verbose a bare "false" ends the flags before --format is
  // reached. Unknown or badly written flags are stepped over alone, so "--nope --format nagios" is
  // still found. The last format given decides: the final row passes two mistakes, finds nagios,
  // then json, and answers false. The value is compared with case.
  const Case cases[] = {
      {{}, false},
      {{"--format=nagios"}, true},
      {{"-format", "nagios"}, true},
      {{"--env", "devnet", "-verbose", "--format", "nagios", "--all-checks"}, true},
      {{"--format", "nagios", "--format=json"}, false},
      {{"--format=json", "-format=nagios"}, true},
      {{"--format", "Nagios"}, false},
      {{"--subsystem", "nagios"}, false},
      {{"--env", "--format", "nagios"}, false},  // --env's value, then the flags end
      {{"inspect", "--format", "nagios"}, false},
      {{"--", "--format", "nagios"}, false},
      {{"--verbose", "false", "--format=nagios"}, false},
      {{"--nope", "--format", "nagios"}, true},
      {{"--format=nagios", "--timeout", "5"}, true},
      {{"--only", "bogus", "--format", "nagios"}, true},
      {{"---x", "-format=nagios"}, true},
      {{"--format=nagios", "--env"}, true},
      {{"--format"}, false},
      {{"--timeout=1x", "--format", "nagios", "--nope", "--format", "json"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WantsNagios(c.args), c.want) << testing::PrintToString(c.args);
}

// `text` with the number after each `marker` replaced by "X".
std::string maskNumbers(std::string text, const std::string& marker) {
  // For the marker " duration=" the text " duration=0.012s nodes=2" becomes " duration=Xs
  // nodes=2". The search goes on one character past the start of the last match, and as the marker
  // itself stays in place, each match is handled once.
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    const std::size_t begin = at + marker.size();
    // Digits and dots count as the number; a sign or an exponent would be left standing. When the
    // number runs to the end of the text this is npos, and replace cuts the oversized length down
    // to what remains.
    const std::size_t end = text.find_first_not_of("0123456789.", begin);
    text.replace(begin, end - begin, 1, 'X');
  }
  return text;
}

// Under --format=nagios every ending without the plugin's report is
// UNKNOWN, with one line on standard output and the messages as before;
// help and --version keep theirs. Neither machine format prints the
// headline, and --verbose's lines go to standard error.
TEST_F(InspectCommandTest, MachineFormatsStatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // run timings masked
    std::string err;  // its start
  };
  const std::string not_started =
      "VELMO INSPECT UNKNOWN - the run could not start (see standard error)\n";
  // A run that reaches its report without calling a node. --verbose is included so that the rows
  // built on it also show where the verbose lines go.
  const std::vector<std::string> network = {"--config",  inventory_,    "--env",
                                            "devnet",    "--subsystem", "network",
                                            "--verbose", "--timeout",   "1m30s"};
  // Takes the base list by value, so each row extends its own copy and `network` stays as it was
  // for the next.
  const auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string verbose =
      "Collecting data from 2 nodes (timeout: 1m30s)...\nCollection complete in ";
  // Used by the prometheus row only. The openmetrics row writes the same families with TYPE before
  // HELP, so it cannot share this text. Reached is 0 because no call was made to either node.
  const std::string metric_nodes =
      "# HELP velmo_inspect_nodes Nodes the run inspected.\n"
      "# TYPE velmo_inspect_nodes gauge\n"
      "velmo_inspect_nodes{env=\"devnet\"} 2\n"
      "# HELP velmo_inspect_nodes_reached Nodes the run inspected that a call got through to over SSH.\n"
      "# TYPE velmo_inspect_nodes_reached gauge\n"
      "velmo_inspect_nodes_reached{env=\"devnet\"} 0\n";
  // The same empty run ends differently by format: nagios reports UNKNOWN with status 3, since
  // nothing was checked, while the metrics formats exit 0 once their text is written. The
  // openmetrics row also differs in form: a UNIT line for the families measured in seconds and a
  // closing "# EOF". Errors under openmetrics keep the ordinary statuses 2 and 1 and leave
  // standard output empty, so the plugin's rules are shown not to spill over.
  const Case cases[] = {
      {{"--format=nagios", "--nope"},
       kExitUnknown,
       "VELMO INSPECT UNKNOWN - malformed command line (see standard error)\n",
       "flag provided but not defined: -nope\n" + kUsage},
      {{"--nope", "-format", "nagios"},
       kExitUnknown,
       "VELMO INSPECT UNKNOWN - malformed command line (see standard error)\n",
       "flag provided but not defined: -nope\n" + kUsage},
      {{"--format", "nagios"},
       kExitUnknown,
       not_started,
       "Error: --env is required (devnet, testnet)\n"},
      {{"--format=nagios", "--config", dir_ + "/absent.conf", "--env", "devnet"},
       kExitUnknown,
       not_started,
       "Error loading config: open config: open " + dir_ +
           "/absent.conf: No such file or directory\n"},
      {{"--format=nagios", "--config", inventory_, "--env", "prod"},
       kExitUnknown,
       not_started,
       "Error: no nodes found for environment \"prod\"\nknown environments: devnet, testnet\n"},
      {{"--format=nagios", "-h"}, kExitOK, "", kUsage},
      {{"--format=nagios", "--version"}, kExitOK, VersionLine(), ""},
      {{"--format=openmetrics", "--nope"},
       kExitUsage,
       "",
       "flag provided but not defined: -nope\n" + kUsage},
      {{"--format=openmetrics"}, kExitFailed, "", "Error: --env is required (devnet, testnet)\n"},
      {with(network, {"--format", "nagios"}), kExitUnknown,
       "VELMO INSPECT UNKNOWN - no checks executed | passed=0 failed=0 warned=0 skipped=0 duration=Xs "
       "nodes=2 reached=0\n",
       verbose},
      {with(network, {"--format=prometheus"}), kExitOK,
       "# HELP velmo_inspect_run_timestamp_seconds Unix time at which the run finished its checks.\n"
       "# TYPE velmo_inspect_run_timestamp_seconds gauge\n"
       "velmo_inspect_run_timestamp_seconds{env=\"devnet\"} X\n"
       "# HELP velmo_inspect_run_duration_seconds Wall time of the whole run, from its start to the report.\n"
       "# TYPE velmo_inspect_run_duration_seconds gauge\n"
       "velmo_inspect_run_duration_seconds{env=\"devnet\"} X\n" +
           metric_nodes +
           "# HELP velmo_inspect_results Results of the run by status.\n"
           "# TYPE velmo_inspect_results gauge\n"
           "velmo_inspect_results{env=\"devnet\",status=\"pass\"} 0\n"
           "velmo_inspect_results{env=\"devnet\",status=\"warn\"} 0\n"
           "velmo_inspect_results{env=\"devnet\",status=\"fail\"} 0\n"
           "velmo_inspect_results{env=\"devnet\",status=\"skip\"} 0\n"
           "# HELP velmo_inspect_node_up 1 when a call of the run got through to the node over SSH.\n"
           "# TYPE velmo_inspect_node_up gauge\n"
           "velmo_inspect_node_up{env=\"devnet\",node=\"192.0.2.11\"} 0\n"
           "velmo_inspect_node_up{env=\"devnet\",node=\"192.0.2.12\"} 0\n",
       verbose},
      {with(network, {"--format=openmetrics"}), kExitOK,
       "# TYPE velmo_inspect_run_timestamp_seconds gauge\n"
       "# UNIT velmo_inspect_run_timestamp_seconds seconds\n"
       "# HELP velmo_inspect_run_timestamp_seconds Unix time at which the run finished its checks.\n"
       "velmo_inspect_run_timestamp_seconds{env=\"devnet\"} X\n"
       "# TYPE velmo_inspect_run_duration_seconds gauge\n"
       "# UNIT velmo_inspect_run_duration_seconds seconds\n"
       "# HELP velmo_inspect_run_duration_seconds Wall time of the whole run, from its start to the report.\n"
       "velmo_inspect_run_duration_seconds{env=\"devnet\"} X\n"
       "# TYPE velmo_inspect_nodes gauge\n"
       "# HELP velmo_inspect_nodes Nodes the run inspected.\n"
       "velmo_inspect_nodes{env=\"devnet\"} 2\n"
       "# TYPE velmo_inspect_nodes_reached gauge\n"
       "# HELP velmo_inspect_nodes_reached Nodes the run inspected that a call got through to over SSH.\n"
       "velmo_inspect_nodes_reached{env=\"devnet\"} 0\n"
       "# TYPE velmo_inspect_results gauge\n"
       "# HELP velmo_inspect_results Results of the run by status.\n"
       "velmo_inspect_results{env=\"devnet\",status=\"pass\"} 0\n"
       "velmo_inspect_results{env=\"devnet\",status=\"warn\"} 0\n"
       "velmo_inspect_results{env=\"devnet\",status=\"fail\"} 0\n"
       "velmo_inspect_results{env=\"devnet\",status=\"skip\"} 0\n"
       "# TYPE velmo_inspect_node_up gauge\n"
       "# HELP velmo_inspect_node_up 1 when a call of the run got through to the node over SSH.\n"
       "velmo_inspect_node_up{env=\"devnet\",node=\"192.0.2.11\"} 0\n"
       "velmo_inspect_node_up{env=\"devnet\",node=\"192.0.2.12\"} 0\n"
       "# EOF\n",
       verbose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    std::string out = maskNumbers(r.out, " duration=");
    // The markers run through the labels to the space before the value. The bare metric name would
    // also match the HELP and TYPE lines. On rows without these series the masking changes
    // nothing.
    for (const char* series : {"velmo_inspect_run_timestamp_seconds{env=\"devnet\"} ",
                               "velmo_inspect_run_duration_seconds{env=\"devnet\"} "}) {
      out = maskNumbers(out, series);
    }
    EXPECT_EQ(out, c.out);
    // Only the rows that get as far as collecting expect the verbose text, and there a varying
    // time follows, so the start is compared. Error rows are compared whole, which also catches
    // extra output.
    if (c.err == verbose) {
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(ProgressText, CountsThenNamesTheNodesWaitedForWithinTheWidth) {
  using std::chrono::milliseconds;
  // One more than the three names that the line will list, so that the "and 1 more" ending is
  // used.
  const std::vector<std::string> four = {"ubuntu@10.0.0.1", "ubuntu@10.0.0.2", "root@10.0.0.3",
                                         "root@10.0.0.4"};
  struct Case {
    std::size_t done;
    milliseconds elapsed;
    std::vector<std::string> waiting;
    std::size_t columns;
    std::string want;
  };
  // Seconds are cut, not rounded: 2999 ms shows 2s, and 61000 ms stays 61s without minutes. Names
  // appear from 3000 ms on, and not when nobody is waited for. Control characters in a name are
  // printed as escapes, so a name cannot steer the terminal. Width 0 means unknown and cuts
  // nothing. Width 40 leaves 39 characters, ending at "waiting". At 46 the 44 characters up to
  // "for " are followed by one whole two-byte letter, 45 in all, so the cut does not split a UTF-8
  // character.
  const Case cases[] = {
      {0, milliseconds(0), four, 80, "Collecting: 0/5 nodes done, 0s"},
      {1, milliseconds(2999), four, 80, "Collecting: 1/5 nodes done, 2s"},
      {1, milliseconds(3000), four, 200,
       "Collecting: 1/5 nodes done, 3s, waiting for ubuntu@10.0.0.1, ubuntu@10.0.0.2, "
       "root@10.0.0.3 and 1 more"},
      {4,
       milliseconds(61000),
       {"a@\x1b]0;x\x07"},
       0,
       "Collecting: 4/5 nodes done, 61s, waiting for a@\\x1b]0;x\\x07"},
      {5, milliseconds(9000), {}, 80, "Collecting: 5/5 nodes done, 9s"},
      {1, milliseconds(3000), four, 40, "Collecting: 1/5 nodes done, 3s, waiting"},
      {1,
       milliseconds(3000),
       {"\xc3\xa9\xc3\xa9\xc3\xa9"},
       46,
       "Collecting: 1/5 nodes done, 3s, waiting for \xc3\xa9"},
  };
  for (const Case& c : cases) {
    // The total is fixed at 5 for all rows, which is where the "/5" in each expected text comes
    // from.
    EXPECT_EQ(progressText(c.done, 5, c.elapsed, c.waiting, c.columns), c.want);
  }
}

}  // namespace
}  // namespace cli
