#pragma once
// A command-line flag set with text, boolean and duration flags.
//
// Syntax: "-name" or "--name"; a text or duration flag takes "=value" or the
// next argument (even one that begins with "-"); a boolean flag takes only
// "=value" (1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False). A flag
// given twice keeps its last value. Parsing stops at the first argument that
// is not a flag ("-" alone included) or after a lone "--". "-h", "-help",
// "--h" and "--help" request help unless a flag of that name is defined.
//
// The set owns the flag values; the pointers handed out by String, Bool and
// DurationVar stay valid for the set's lifetime.

#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/duration.h"

namespace platform {

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the outcome
  kExitOnError,      // Parse ends the process: status 0 on help, 2 on error
};

enum class ParseOutcome { kOK, kHelp, kError };

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);

  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  // A text flag whose every value given must pass `check`, which returns
  // why a value is rejected (empty: accepted). A rejected value is an error
  // "invalid value "V" for flag -NAME: REASON"; the default is not checked.
  using Check = std::function<std::string(const std::string&)>;
  std::string* String(const std::string& name, const std::string& def, const std::string& usage,
                      Check check);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  Duration* DurationVar(const std::string& name, Duration def, const std::string& usage);
  // A duration flag whose every value given must pass `check` (the same
  // error as for text flags; the default is not checked).
  using DurationCheck = std::function<std::string(Duration)>;
  Duration* DurationVar(const std::string& name, Duration def, const std::string& usage,
                        DurationCheck check);

  // Where error lines, the usage text and the listing go (default: std::cerr).
  void SetOutput(std::ostream& out) { output_ = &out; }
  std::ostream& Output() const { return *output_; }

  // Replaces the usage printer, which runs on a help request and after every
  // error line. The default prints "Usage of NAME:\n" and the listing.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Writes the listing to Output(): every flag in byte order of its name as
  // "  -name[ string|duration]\n    \t<usage>[ (default ...)]\n", the default
  // shown only when it differs from the kind's zero value.
  void PrintDefaults() const;

  // Parses `args` (without the program's name). On an error writes
  // "<message>\n" and the usage to Output(); on help writes the usage.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // True when the command line gave the flag `name` a value.
  bool IsSet(const std::string& name) const;

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // Every flag's name and current value in byte order of the names, the value
  // as text that parses back to it ("-name=TEXT"): a text flag as it is, a
  // boolean as "true" or "false", a duration as FormatDuration writes it.
  std::vector<std::pair<std::string, std::string>> Values() const;

 private:
  enum class Kind { kString, kBool, kDuration };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string string_value, string_default;
    bool bool_value = false, bool_default = false;
    Duration duration_value{0}, duration_default{0};
    Check check;                   // text flags only; may be empty
    DurationCheck duration_check;  // duration flags only; may be empty
    bool set = false;              // given on the command line
  };

  Flag& Define(const std::string& name, const std::string& usage, Kind kind);
  Flag* Find(const std::string& name);
  ParseOutcome Fail(const std::string& message);
  ParseOutcome Help();
  void RunUsage();
  // Handles the flag at args[next], advancing `next` past what it consumed;
  // nullopt to go on, otherwise the outcome that ends parsing.
  std::optional<ParseOutcome> ParseOne(const std::vector<std::string>& args, std::size_t& next);
  std::optional<ParseOutcome> SetValue(Flag& flag, const std::string& value);

  std::string name_;
  ErrorHandling handling_;
  std::deque<Flag> flags_;  // deque: stable addresses for the value pointers
  std::ostream* output_;
  std::function<void()> usage_;
  std::vector<std::string> rest_;
};

}  // namespace platform
