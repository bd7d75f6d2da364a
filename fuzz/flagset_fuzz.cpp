// The flag set with the inspect command's flags, over argument vectors made
// of the input split at NUL bytes. What must hold: help prints exactly the
// usage, an error prints one message followed by exactly the usage, success
// prints nothing and leaves a suffix of the arguments, and the values parsed
// survive a second parse of their canonical "-name=value" form.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/flagset.h"

namespace {

using platform::FlagSet;
using platform::ParseOutcome;

struct Values {
  std::string* config;
  std::string* env;
  std::string* subsystem;
  std::string* format;
  platform::Duration* timeout;
  bool* verbose;
  bool* ai;
  std::string* model;
  std::string* api_key;
};

// The inspect command's flags, names, kinds and defaults.
Values define(FlagSet& flags) {
  Values v;
  v.config = flags.String("config", "scripts/remote-nodes.conf", "Path to remote-nodes.conf");
  v.env = flags.String("env", "", "Environment to inspect (devnet, testnet)");
  v.subsystem = flags.String("subsystem", "all",
                             "Subsystem to inspect (rqlite,olric,ipfs,dns,wg,system,network,all)");
  v.format = flags.String("format", "table", "Output format (table, json)");
  v.timeout = flags.DurationVar("timeout", std::chrono::seconds(30), "SSH command timeout");
  v.verbose = flags.Bool("verbose", false, "Verbose output");
  v.ai = flags.Bool("ai", false, "Enable AI analysis of failures (requires --api-key)");
  v.model = flags.String("model", "anthropic/claude-sonnet-4-5", "OpenRouter model for AI analysis");
  v.api_key = flags.String("api-key", "", "OpenRouter API key (or OPENROUTER_API_KEY env)");
  return v;
}

std::string usageText() {
  std::ostringstream out;
  FlagSet flags("inspect", platform::ErrorHandling::kContinueOnError);
  flags.SetOutput(out);
  define(flags);
  FUZZ_CHECK(flags.Parse({"-h"}) == ParseOutcome::kHelp);
  return out.str();
}

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  for (;;) {
    const std::size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    text.remove_prefix(nul + 1);
  }
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string usage = usageText();
  const std::vector<std::string> args =
      splitArgs(std::string_view(reinterpret_cast<const char*>(data), size));

  std::ostringstream out;
  FlagSet flags("inspect", platform::ErrorHandling::kContinueOnError);
  flags.SetOutput(out);
  const Values v = define(flags);
  const ParseOutcome outcome = flags.Parse(args);
  const std::string printed = out.str();

  switch (outcome) {
    case ParseOutcome::kHelp:
      FUZZ_CHECK(printed == usage);
      return 0;
    case ParseOutcome::kError:
      FUZZ_CHECK(printed.size() > usage.size() + 1);
      FUZZ_CHECK(printed.ends_with("\n" + usage));
      return 0;
    case ParseOutcome::kOK:
      break;
  }
  FUZZ_CHECK(printed.empty());
  const std::vector<std::string>& rest = flags.Args();
  FUZZ_CHECK(rest.size() <= args.size());
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())));

  std::ostringstream out2;
  FlagSet again("inspect", platform::ErrorHandling::kContinueOnError);
  again.SetOutput(out2);
  const Values w = define(again);
  const std::vector<std::string> canonical = {
      "-config=" + *v.config,
      "--env=" + *v.env,
      "-subsystem=" + *v.subsystem,
      "--format=" + *v.format,
      "-timeout=" + platform::FormatDuration(*v.timeout),
      std::string("-verbose=") + boolText(*v.verbose),
      std::string("--ai=") + boolText(*v.ai),
      "-model=" + *v.model,
      "--api-key=" + *v.api_key,
  };
  FUZZ_CHECK(again.Parse(canonical) == ParseOutcome::kOK);
  FUZZ_CHECK(out2.str().empty());
  FUZZ_CHECK(again.Args().empty());
  FUZZ_CHECK(*w.config == *v.config && *w.env == *v.env && *w.subsystem == *v.subsystem);
  FUZZ_CHECK(*w.format == *v.format && *w.model == *v.model && *w.api_key == *v.api_key);
  FUZZ_CHECK(*w.timeout == *v.timeout && *w.verbose == *v.verbose && *w.ai == *v.ai);
  return 0;
}
