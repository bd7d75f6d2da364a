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
#include "pkg/cli/inspect_command.h"
#include "pkg/platform/flagset.h"

namespace {

using platform::FlagSet;
using platform::ParseOutcome;

std::string usageText() {
  std::ostringstream out;
  FlagSet flags("inspect", platform::ErrorHandling::kContinueOnError);
  flags.SetOutput(out);
  cli::DefineFlags(flags);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string usage = usageText();
  const std::vector<std::string> args =
      splitArgs(std::string_view(reinterpret_cast<const char*>(data), size));

  std::ostringstream out;
  FlagSet flags("inspect", platform::ErrorHandling::kContinueOnError);
  flags.SetOutput(out);
  cli::DefineFlags(flags);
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
  FUZZ_CHECK(
      std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())));

  // Every value that differs from its default, written back as
  // "-name=value", parses to the same values. (A default need not pass the
  // flag's check: an empty --hosts is refused when given.)
  std::ostringstream out2;
  FlagSet again("inspect", platform::ErrorHandling::kContinueOnError);
  again.SetOutput(out2);
  cli::DefineFlags(again);
  const auto defaults = again.Values();
  const auto values = flags.Values();
  FUZZ_CHECK(values.size() == defaults.size());
  std::vector<std::string> canonical;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] != defaults[i])
      canonical.push_back("-" + values[i].first + "=" + values[i].second);
  }
  FUZZ_CHECK(again.Parse(canonical) == ParseOutcome::kOK);
  FUZZ_CHECK(out2.str().empty());
  FUZZ_CHECK(again.Args().empty());
  FUZZ_CHECK(again.Values() == values);
  return 0;
}
