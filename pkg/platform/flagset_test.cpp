#include "pkg/platform/flagset.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A flag set like the command's, writing to a string, with a one-line usage
// printer so that each expected output shows the error line and the usage.
struct Fixture {
  std::ostringstream out;
  FlagSet flags;
  std::string* config;
  std::string* env;
  Duration* timeout;
  bool* verbose;

  explicit Fixture(ErrorHandling handling = ErrorHandling::kContinueOnError)
      : flags("inspect", handling),
        config(flags.String("config", "nodes.conf", "Path to the inventory")),
        env(flags.String("env", "", "Environment to inspect")),
        timeout(flags.DurationVar("timeout", 30s, "SSH command timeout")),
        verbose(flags.Bool("verbose", false, "Verbose output")) {
    flags.SetOutput(out);
    flags.SetUsage([this] { out << "<usage>\n"; });
  }
};

TEST(FlagSetParseTest, Table) {
  // Every row lists the outcome, the four values after parsing (config, env,
  // timeout, verbose), the arguments left and the whole output.
  struct Case {
    Args args;
    ParseOutcome outcome;
    std::string config;
    std::string env;
    Duration timeout;
    bool verbose;
    Args rest;
    std::string output;
  };
  const ParseOutcome ok = ParseOutcome::kOK, help = ParseOutcome::kHelp,
                     error = ParseOutcome::kError;
  const std::string conf = "nodes.conf";
  const Case cases[] = {
      {{}, ok, conf, "", 30s, false, {}, ""},
      {{"-env", "devnet"}, ok, conf, "devnet", 30s, false, {}, ""},
      {{"--env", "devnet"}, ok, conf, "devnet", 30s, false, {}, ""},
      {{"-env=devnet"}, ok, conf, "devnet", 30s, false, {}, ""},
      {{"--env=a=b"}, ok, conf, "a=b", 30s, false, {}, ""},
      {{"--env=", "x"}, ok, conf, "", 30s, false, {"x"}, ""},
      {{"--config", "-x"}, ok, "-x", "", 30s, false, {}, ""},  // next argument taken as is
      {{"--timeout=1m30s"}, ok, conf, "", 90s, false, {}, ""},
      {{"-timeout", "-5s"}, ok, conf, "", -5s, false, {}, ""},
      {{"--timeout", "0"}, ok, conf, "", 0s, false, {}, ""},
      {{"--verbose"}, ok, conf, "", 30s, true, {}, ""},
      {{"-verbose=true"}, ok, conf, "", 30s, true, {}, ""},
      {{"-verbose=T", "-verbose=0"}, ok, conf, "", 30s, false, {}, ""},
      {{"--verbose", "false"}, ok, conf, "", 30s, true, {"false"}, ""},
      {{"-env", "a", "-env", "b"}, ok, conf, "b", 30s, false, {}, ""},
      {{"--env", "devnet", "inspect", "-verbose"},
       ok,
       conf,
       "devnet",
       30s,
       false,
       {"inspect", "-verbose"},
       ""},
      {{"inspect", "--env", "devnet"},
       ok,
       conf,
       "",
       30s,
       false,
       {"inspect", "--env", "devnet"},
       ""},
      {{"-", "-verbose"}, ok, conf, "", 30s, false, {"-", "-verbose"}, ""},
      {{"--", "-verbose"}, ok, conf, "", 30s, false, {"-verbose"}, ""},
      {{"-verbose", "--"}, ok, conf, "", 30s, true, {}, ""},
      {{"", "-verbose"}, ok, conf, "", 30s, false, {"", "-verbose"}, ""},

      {{"-h"}, help, conf, "", 30s, false, {}, "<usage>\n"},
      {{"-help"}, help, conf, "", 30s, false, {}, "<usage>\n"},
      {{"--h", "rest"}, help, conf, "", 30s, false, {"rest"}, "<usage>\n"},
      {{"--verbose", "--help", "-env", "x"}, help, conf, "", 30s, true, {"-env", "x"}, "<usage>\n"},

      {{"-nope=1"},
       error,
       conf,
       "",
       30s,
       false,
       {},
       "flag provided but not defined: -nope\n<usage>\n"},
      {{"--Env", "devnet"},
       error,
       conf,
       "",
       30s,
       false,
       {"devnet"},
       "flag provided but not defined: -Env\n<usage>\n"},
      {{"-env"}, error, conf, "", 30s, false, {}, "flag needs an argument: -env\n<usage>\n"},
      {{"-verbose", "--timeout"},
       error,
       conf,
       "",
       30s,
       true,
       {},
       "flag needs an argument: -timeout\n<usage>\n"},
      {{"--timeout", "5", "-verbose"},
       error,
       conf,
       "",
       30s,
       false,
       {"-verbose"},
       "invalid value \"5\" for flag -timeout: parse error\n<usage>\n"},
      {{"--timeout="},
       error,
       conf,
       "",
       30s,
       false,
       {},
       "invalid value \"\" for flag -timeout: parse error\n<usage>\n"},
      {{"-verbose=yes"},
       error,
       conf,
       "",
       30s,
       false,
       {},
       "invalid boolean value \"yes\" for -verbose: parse error\n<usage>\n"},
      {{"-verbose=\t"},
       error,
       conf,
       "",
       30s,
       false,
       {},
       "invalid boolean value \"\\t\" for -verbose: parse error\n<usage>\n"},
      {{"-env", "x", "---x", "y"},
       error,
       conf,
       "x",
       30s,
       false,
       {"---x", "y"},
       "bad flag syntax: ---x\n<usage>\n"},
      {{"-=x"}, error, conf, "", 30s, false, {"-=x"}, "bad flag syntax: -=x\n<usage>\n"},
      {{"--=x"}, error, conf, "", 30s, false, {"--=x"}, "bad flag syntax: --=x\n<usage>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture f;
    EXPECT_EQ(f.flags.Parse(c.args), c.outcome);
    EXPECT_EQ(*f.config, c.config);
    EXPECT_EQ(*f.env, c.env);
    EXPECT_EQ(*f.timeout, c.timeout);
    EXPECT_EQ(*f.verbose, c.verbose);
    EXPECT_EQ(f.flags.Args(), c.rest);
    EXPECT_EQ(f.out.str(), c.output);
  }
}

TEST(FlagSetParseTest, CheckedTextFlagRejectsWithTheReason) {
  struct Case {
    Args args;
    ParseOutcome outcome;
    std::string color;
    std::string output;
  };
  const Case cases[] = {
      {{}, ParseOutcome::kOK, "auto", ""},  // the default is not checked
      {{"--color=never"}, ParseOutcome::kOK, "never", ""},
      {{"--color", "always", "--color=never"}, ParseOutcome::kOK, "never", ""},
      {{"--color=sometimes"},
       ParseOutcome::kError,
       "auto",
       "invalid value \"sometimes\" for flag -color: want auto, always or never\n<usage>\n"},
      {{"--color", "never", "-color="},
       ParseOutcome::kError,
       "never",
       "invalid value \"\" for flag -color: want auto, always or never\n<usage>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::ostringstream out;
    FlagSet flags("t", ErrorHandling::kContinueOnError);
    flags.SetOutput(out);
    flags.SetUsage([&] { out << "<usage>\n"; });
    std::string* color = flags.String("color", "auto", "When to colour", [](const std::string& v) {
      return v == "always" || v == "never" ? "" : "want auto, always or never";
    });
    EXPECT_EQ(flags.Parse(c.args), c.outcome);
    EXPECT_EQ(*color, c.color);
    EXPECT_EQ(out.str(), c.output);
  }
}

TEST(FlagSetParseTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  FlagSet flags("t", ErrorHandling::kContinueOnError);
  flags.SetOutput(out);
  bool* h = flags.Bool("h", false, "");
  EXPECT_EQ(flags.Parse({"-h"}), ParseOutcome::kOK);
  EXPECT_TRUE(*h);
  EXPECT_EQ(out.str(), "");
}

constexpr char kListing[] =
    "  -api-key string\n"
    "    \tAPI key (or API_KEY env)\n"
    "  -config string\n"
    "    \tPath to remote-nodes.conf (default \"scripts/remote-nodes.conf\")\n"
    "  -format string\n"
    "    \tOutput format\n"
    "    \t(table, json) (default \"ta\\\"ble\")\n"
    "  -timeout duration\n"
    "    \tSSH command timeout (default 30s)\n"
    "  -v\tShort flag (default true)\n"
    "  -verbose\n"
    "    \tVerbose output\n"
    "  -wait duration\n"
    "    \tNo default shown\n";

// Defined out of order; the listing sorts by name.
void DefineListingFlags(FlagSet& flags) {
  flags.String("config", "scripts/remote-nodes.conf", "Path to remote-nodes.conf");
  flags.DurationVar("timeout", 30s, "SSH command timeout");
  flags.Bool("verbose", false, "Verbose output");
  flags.String("format", "ta\"ble", "Output format\n(table, json)");
  flags.Bool("v", true, "Short flag");
  flags.String("api-key", "", "API key (or API_KEY env)");
  flags.DurationVar("wait", 0s, "No default shown");
}

TEST(FlagSetParseTest, ValuesListEveryFlagSortedAsTextThatParsesBack) {
  Fixture f;
  ASSERT_EQ(f.flags.Parse({"--verbose", "--timeout", "1m30s", "-env", "a b"}), ParseOutcome::kOK);
  using Values = std::vector<std::pair<std::string, std::string>>;
  const Values want = {
      {"config", "nodes.conf"}, {"env", "a b"}, {"timeout", "1m30s"}, {"verbose", "true"}};
  EXPECT_EQ(f.flags.Values(), want);

  Fixture again;
  Args canonical;
  for (const auto& [name, text] : want) canonical.push_back("-" + name + "=" + text);
  ASSERT_EQ(again.flags.Parse(canonical), ParseOutcome::kOK);
  EXPECT_EQ(again.flags.Values(), want);
  EXPECT_EQ(*again.timeout, 90s);
}

TEST(FlagSetUsageTest, PrintDefaultsListsSortedFlags) {
  std::ostringstream out;
  FlagSet flags("inspect", ErrorHandling::kContinueOnError);
  flags.SetOutput(out);
  DefineListingFlags(flags);
  flags.PrintDefaults();
  EXPECT_EQ(out.str(), kListing);
}

TEST(FlagSetUsageTest, DefaultUsagePrinterNamesTheSet) {
  for (const std::string name : {"inspect", ""}) {
    std::ostringstream out;
    FlagSet flags(name, ErrorHandling::kContinueOnError);
    flags.SetOutput(out);
    DefineListingFlags(flags);
    EXPECT_EQ(flags.Parse({"--bogus"}), ParseOutcome::kError);
    const std::string head = name.empty() ? "Usage:\n" : "Usage of inspect:\n";
    EXPECT_EQ(out.str(), "flag provided but not defined: -bogus\n" + head + kListing);
  }
}

TEST(FlagSetExitTest, ExitsWithTwoOnErrorAndZeroOnHelp) {
  const auto parse = [](const Args& args) {
    Fixture f(ErrorHandling::kExitOnError);
    f.flags.SetOutput(std::cerr);
    f.flags.SetUsage([] { std::cerr << "<usage>\n"; });
    f.flags.Parse(args);
    std::exit(7);  // not reached when Parse ends the process
  };
  EXPECT_EXIT(parse({"-nope"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -nope\n<usage>\n");
  EXPECT_EXIT(parse({"--timeout", "5"}), testing::ExitedWithCode(2), "parse error");
  EXPECT_EXIT(parse({"--help"}), testing::ExitedWithCode(0), "<usage>\n");
  EXPECT_EXIT(parse({"--env", "x"}), testing::ExitedWithCode(7), "");
}

TEST(FlagSetDefineTest, RedefinitionAborts) {
  FlagSet flags("t", ErrorHandling::kContinueOnError);
  flags.String("env", "", "");
  EXPECT_DEATH(flags.Bool("env", false, ""), "flag redefined: env");
}

}  // namespace
}  // namespace platform
