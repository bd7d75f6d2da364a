#pragma once
// The operator's expectations file, inspect.toml: where it is looked for,
// what it may hold, and what it means. Load reads one file whole into a
// File, or gives the first fault of it as one error "PATH:LINE:COLUMN:
// what" (TOML syntax, a key it does not know, a value of the wrong type,
// an unknown check, a level out of range), so that a file is used whole or
// not at all. The command applies a File's defaults where the command line
// gave no value, its roles to the nodes (ApplyRoles) and to the checks
// (File::Expectations), and its mutes to the results (ApplyMutes). No file
// means the checks' own rules (inspector::kNoExpectations).
//
// The file's model:
//   all_checks, compact          booleans: the flags' defaults
//   timeout, connect_timeout     durations as the flags take them ("45s")
//   [thresholds."CHECK"]         warn, fail: the levels of CHECK (Levels())
//   [roles."ROLE"]               voter, nameserver (booleans), units (list
//                                of unit names) for the nodes whose
//                                inventory role is exactly ROLE
//   [[mute]]                     check (ID), nodes (user@host or host; none:
//                                every result of the check), until (a date:
//                                the mute holds through that day)

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/config/config.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/result.h"

namespace expect {

// The value of --expect that reads no file.
inline constexpr std::string_view kNone = "none";

// The files looked for without --expect, in order; the first that exists
// is read: $XDG_CONFIG_HOME/velmo/inspect.toml (when XDG_CONFIG_HOME is
// absolute) or else ~/.config/velmo/inspect.toml (when HOME is), then
// /etc/velmo/inspect.toml.
std::vector<std::string> SearchPaths();

// A calendar day.
struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  auto operator<=>(const Date&) const = default;
};

// Today by the workstation's local time.
Date Today();

// The flags' defaults the file sets; the command line wins over each.
struct Defaults {
  std::optional<bool> all_checks;
  std::optional<platform::Duration> timeout;
  std::optional<platform::Duration> connect_timeout;
  std::optional<bool> compact;
};

struct Mute {
  std::string Check;               // a check identifier of the catalogues
  std::vector<std::string> Nodes;  // user@host or host; empty: every result of the check
  std::optional<Date> Until;       // the last day it holds; none: for good
  std::size_t Line = 0;            // of its [[mute]] header
};

struct File {
  std::string Path;
  expect::Defaults Defaults;
  inspector::Expectations Expectations;  // thresholds and roles
  std::vector<Mute> Mutes;               // in file order
};

// One level a check takes from [thresholds."CHECK"]: its key, and how the
// check compares with it, for the documentation and the errors.
struct LevelInfo {
  std::string_view check;    // "rqlite.fsm_pending"
  std::string_view key;      // "warn" or "fail"
  std::string_view meaning;  // "a figure above it warns"
  std::string_view unit;     // "entries", "%", ...
  std::string default_value;
};

// Every level the file can set, check after check in catalogue order.
std::vector<LevelInfo> Levels();

// `text` as the file at `path`, which the errors name.
platform::Result<File> Parse(std::string_view text, const std::string& path);

// Reads and parses the file at `path` (at most 1 MiB). Errors: "PATH:LINE:COLUMN:
// ...", or "PATH: ..." when it cannot be read.
platform::Result<File> Load(const std::string& path);

// Sets Node::Nameserver of each node whose role declares it.
void ApplyRoles(const inspector::Expectations& expect, std::vector<inspector::Node>& nodes);

// Every result of a mute in force on `today` (its Until not before it)
// becomes a skip, "muted in PATH:LINE (was STATUS: MESSAGE)"; a result
// stays in the list, and so in every report and count.
void ApplyMutes(const File& file, Date today, std::vector<inspector::CheckResult>& results);

}  // namespace expect
