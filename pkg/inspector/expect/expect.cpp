/*
 * Turns a TOML expectations file into default options, thresholds, role expectations and mutes,
 * and applies the roles to nodes and the mutes to check results. Load vets the file and passes its
 * text to Parse, which runs one section reader after another over a shared Reader. The Reader
 * keeps the first fault, and Parse returns either a complete File or that fault with its path,
 * line and column. The table in levelRules drives both the reading of thresholds and the listing
 * made by Levels. ApplyRoles has to run before anything asks a node whether it is a nameserver;
 * ApplyMutes works on finished results.
 */
#include "pkg/inspector/expect/expect.h"

#include <sys/stat.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/inspector/checks/node.h"
#include "pkg/inspector/checks/rqlite.h"
#include "pkg/platform/errno_text.h"
#include "pkg/platform/quote.h"

namespace expect {
namespace {

// Counts beyond this are no level any check could meet.
constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 53;
// A file larger than this is no expectations file.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 20;

// One fault of the file, where it is.
struct Fault {
  toml::source_position at;
  std::string what;
};

// How one check's levels map onto inspector::Thresholds.
struct LevelRule {
  std::string_view check;
  // Exactly one of the three member pointers is set in a rule. readThresholds and Levels branch on
  // that, so a rule with none set would dereference a null member pointer.
  inspector::Levels inspector::Thresholds::*levels = nullptr;  // warn and fail
  std::uint64_t inspector::Thresholds::*warn_only = nullptr;   // warn alone
  double inspector::Thresholds::*ratio = nullptr;              // warn alone, a ratio
  // Both bounds are inclusive, and for a ratio they are compared as doubles.
  std::uint64_t min = 0;
  std::uint64_t max = kMaxCount;
  std::string_view warn_meaning;
  // Empty for a rule that only warns; Levels doesn't read it there.
  std::string_view fail_meaning;
  std::string_view unit;
};

using T = inspector::Thresholds;

// Built once, on first use, and returned by reference. readThresholds takes begin() and end() from
// separate calls, which works only because both refer to the same vector.
const std::vector<LevelRule>& levelRules() {
  // A new threshold needs a row here to be accepted in the file and listed by Levels. The size
  // ratio starts at 1, as the largest over the smallest can't be less.
  static const std::vector<LevelRule> rules = {
      {"rqlite.commit_applied_gap", &T::commit_applied_gap, nullptr, nullptr, 0, kMaxCount,
       "a gap above it warns", "a gap above it fails", "entries"},
      {"rqlite.fsm_pending", &T::fsm_pending, nullptr, nullptr, 0, kMaxCount,
       "a queue above it warns", "a queue above it fails", "entries"},
      {"rqlite.snapshot_recent", nullptr, &T::snapshot_gap_warn, nullptr, 1, kMaxCount,
       "a gap from it on warns, where the node reports no snapshot threshold", "", "entries"},
      {"rqlite.goroutines", &T::goroutines, nullptr, nullptr, 0, kMaxCount,
       "a count from it on warns", "a count from it on fails", "goroutines"},
      {"rqlite.memory", &T::heap_mb, nullptr, nullptr, 0, kMaxCount, "a heap from it on warns",
       "a heap from it on fails", "MB"},
      {"rqlite.apply_lag", &T::apply_lag, nullptr, nullptr, 0, kMaxCount, "a lag above it warns",
       "a lag above it fails", "entries"},
      {"rqlite.index_convergence", &T::index_gap, nullptr, nullptr, 0, kMaxCount,
       "a spread from it on warns", "a spread from it on fails", "entries"},
      {"rqlite.db_size_convergence", nullptr, nullptr, &T::db_size_ratio_warn, 1, 1000000,
       "a ratio above it warns", "", "largest over smallest"},
      {"system.memory", &T::memory_percent, nullptr, nullptr, 0, 100, "use above it warns",
       "use above it fails", "%"},
      {"system.disk", &T::disk_percent, nullptr, nullptr, 0, 100, "use above it warns",
       "use above it fails", "%"},
  };
  return rules;
}

// Looks through both catalogues. It checks the IDs of mutes and lets readThresholds tell a check
// without thresholds from a misspelt one.
bool knownCheck(std::string_view id) {
  for (const auto* catalogue : {&checks::RQLiteCatalogue(), &checks::NodeCatalogue()}) {
    for (const checks::CheckInfo& info : *catalogue) {
      if (info.id == id) return true;
    }
  }
  return false;
}

// The names carry their article because wrongType puts them into a sentence: "warn must be an
// integer, not a string".
std::string_view typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "a list";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date and time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Reads one table's keys, each at most once, and names the first fault.
class Reader {
 public:
  std::optional<Fault> fault;

  // Later faults are dropped, so a reader may carry on after a bad value. What it stores from then
  // on doesn't matter, because Parse discards the File when a fault is set.
  void fail(const toml::source_position& at, std::string what) {
    if (!fault) fault = Fault{at, std::move(what)};
  }

  // A fault for every key of `table` not in `known`.
  void onlyKeys(const toml::table& table, std::initializer_list<std::string_view> known,
                std::string_view where) {
    // toml++ keeps a table sorted by key, so of two unknown keys the one first in sort order is
    // named, even if the other stands earlier in the file.
    for (const auto& [key, value] : table) {
      if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
      fail(key.source().begin,
           fmt::format("unknown key {}{} (known: {})", platform::Quote(key.str()), where,
                       fmt::join(known, ", ")));
    }
  }

  // The pointer refers into the parsed document and is valid only while that document lives. Null
  // means that a fault has been recorded.
  const toml::table* table(const toml::node& node, std::string_view name) {
    if (const toml::table* t = node.as_table()) return t;
    wrongType(node, name, "a table");
    return nullptr;
  }

  // Like the readers below, returns no value only after recording a fault, so a caller can assign
  // the result straight to an optional setting.
  std::optional<bool> boolean(const toml::node& node, std::string_view name) {
    if (const auto* b = node.as_boolean()) return b->get();
    wrongType(node, name, "a boolean (true or false)");
    return std::nullopt;
  }

  std::optional<std::string> string(const toml::node& node, std::string_view name) {
    if (const auto* s = node.as_string()) return s->get();
    wrongType(node, name, "a string");
    return std::nullopt;
  }

  // An empty list gives an empty vector, not nullopt; whether that makes sense is for the caller
  // to decide. One wrong or empty element rejects the whole list, with the fault placed at that
  // element.
  std::optional<std::vector<std::string>> strings(const toml::node& node, std::string_view name) {
    const toml::array* list = node.as_array();
    if (list == nullptr) {
      wrongType(node, name, "a list of strings");
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const toml::node& element : *list) {
      const auto* s = element.as_string();
      if (s == nullptr) {
        wrongType(element, fmt::format("each element of {}", name), "a string");
        return std::nullopt;
      }
      if (s->get().empty()) {
        fail(element.source().begin, fmt::format("empty string in {}", name));
        return std::nullopt;
      }
      out.push_back(s->get());
    }
    return out;
  }

  // Checks only that ParseDuration accepts the text and adds its message to the fault. Any range
  // has to be checked by the caller, as readDefaults does for connect_timeout.
  std::optional<platform::Duration> duration(const toml::node& node, std::string_view name) {
    std::optional<std::string> text = string(node, name);
    if (!text) return std::nullopt;
    platform::Result<platform::Duration> d = platform::ParseDuration(*text);
    if (!d.OK()) {
      fail(node.source().begin,
           fmt::format("{} must be a duration such as \"45s\": {}", name, d.error().message));
      return std::nullopt;
    }
    return d.value();
  }

  void wrongType(const toml::node& node, std::string_view name, std::string_view want) {
    fail(node.source().begin, fmt::format("{} must be {}, not {}", name, want, typeName(node)));
  }
};

// A key that is absent leaves its setting untouched, so the caller can tell "not given" from a
// value equal to the default.
void readDefaults(const toml::table& doc, Reader& in, Defaults& out) {
  if (const toml::node* n = doc.get("all_checks")) out.all_checks = in.boolean(*n, "all_checks");
  if (const toml::node* n = doc.get("compact")) out.compact = in.boolean(*n, "compact");
  if (const toml::node* n = doc.get("timeout")) out.timeout = in.duration(*n, "timeout");
  if (const toml::node* n = doc.get("connect_timeout")) {
    // "24h" passes, while "0s" and "25h" are refused. The range is tested only when the duration
    // could be read.
    out.connect_timeout = in.duration(*n, "connect_timeout");
    // As the flag's own check has it.
    if (out.connect_timeout && (*out.connect_timeout <= platform::Duration::zero() ||
                                *out.connect_timeout > std::chrono::hours(24))) {
      in.fail(n->source().begin, "connect_timeout must be positive and at most 24h");
    }
  }
}

// An integer level in [min, max]; a ratio may be any number in it.
std::optional<std::uint64_t> count(const toml::node& node, std::string_view name,
                                   const LevelRule& rule, Reader& in) {
  // Only a TOML integer is taken, so 90.0 is refused here although it is a whole number.
  const auto* i = node.as_integer();
  if (i == nullptr) {
    in.wrongType(node, name, "an integer");
    return std::nullopt;
  }
  // The sign is tested before the casts to unsigned. For system.disk, 100 is accepted and 101
  // gives "warn = 101 is out of range (0 to 100)".
  const std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) < rule.min ||
      static_cast<std::uint64_t>(v) > rule.max) {
    in.fail(node.source().begin,
            fmt::format("{} = {} is out of range ({} to {})", name, v, rule.min, rule.max));
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

// Overwrites only the levels that the file gives, on top of the defaults already in `out`. The
// keys are check IDs containing a dot, so they must be quoted: [thresholds."system.disk"]. Without
// quotes TOML nests the tables, and the key seen here is just "system", an unknown check.
void readThresholds(const toml::table& table, Reader& in, inspector::Thresholds& out) {
  for (const auto& [key, value] : table) {
    const std::string id(key.str());
    const auto rule = std::find_if(levelRules().begin(), levelRules().end(),
                                   [&](const LevelRule& s) { return s.check == id; });
    if (rule == levelRules().end()) {
      in.fail(key.source().begin,
              knownCheck(id) ? fmt::format("check {} has no thresholds", platform::Quote(id))
                             : fmt::format("unknown check {}", platform::Quote(id)));
      return;
    }
    const std::string where = fmt::format("thresholds.\"{}\"", id);
    const toml::table* levels = in.table(value, where);
    if (levels == nullptr) return;
    // A rule that only warns accepts no "fail" key; it is reported as unknown rather than ignored.
    const bool two = rule->levels != nullptr;
    if (two) {
      in.onlyKeys(*levels, {"warn", "fail"}, fmt::format(" in [{}]", where));
    } else {
      in.onlyKeys(*levels, {"warn"}, fmt::format(" in [{}]", where));
    }
    if (in.fault) return;
    if (rule->ratio != nullptr) {
      if (const toml::node* n = levels->get("warn")) {
        // value<double> also converts integers, so warn = 2 works, and the type test beside it
        // refuses other types. TOML allows inf and nan; nan needs the isfinite test because both
        // range comparisons are false for it.
        const std::optional<double> v = n->value<double>();
        if (!v || !(n->is_integer() || n->is_floating_point())) {
          in.wrongType(*n, "warn", "a number");
        } else if (!std::isfinite(*v) || *v < static_cast<double>(rule->min) ||
                   *v > static_cast<double>(rule->max)) {
          in.fail(n->source().begin,
                  fmt::format("warn = {} is out of range ({} to {})", *v, rule->min, rule->max));
        } else {
          out.*(rule->ratio) = *v;
        }
      }
      continue;
    }
    if (!two) {
      if (const toml::node* n = levels->get("warn")) {
        if (std::optional<std::uint64_t> v = count(*n, "warn", *rule, in))
          out.*(rule->warn_only) = *v;
      }
      continue;
    }
    // A reference into `out`, which still holds the default for a level the file leaves out.
    inspector::Levels& l = out.*(rule->levels);
    const toml::node* warn = levels->get("warn");
    const toml::node* fail = levels->get("fail");
    if (warn != nullptr) {
      if (std::optional<std::uint64_t> v = count(*warn, "warn", *rule, in)) l.warn = *v;
    }
    if (fail != nullptr) {
      if (std::optional<std::uint64_t> v = count(*fail, "fail", *rule, in)) l.fail = *v;
    }
    // After a refused value `l` still has the earlier number, so comparing the two levels would
    // say nothing about what the file asks for.
    if (in.fault) return;
    // Equal levels are allowed. If the file gives only one of them, it is compared with the
    // default of the other, so raising warn alone can fail here. The defaults must themselves keep
    // warn <= fail: with an empty table there is no key whose position could be reported.
    if (l.warn > l.fail) {
      const toml::node* at = fail != nullptr ? fail : warn;
      in.fail(at->source().begin,
              fmt::format("warn = {} is above fail = {} in [{}]", l.warn, l.fail, where));
    }
  }
}

// Adds one entry per role, in the sort order of the role names. Only the keys present are
// assigned, so an expectation left out stays distinct from one declared false.
void readRoles(const toml::table& table, Reader& in, std::vector<inspector::RoleExpectation>& out) {
  for (const auto& [key, value] : table) {
    const std::string where = fmt::format("roles.\"{}\"", key.str());
    const toml::table* role = in.table(value, where);
    if (role == nullptr) return;
    in.onlyKeys(*role, {"voter", "units", "nameserver"}, fmt::format(" in [{}]", where));
    inspector::RoleExpectation r;
    r.Role = std::string(key.str());
    if (const toml::node* n = role->get("voter")) r.Voter = in.boolean(*n, "voter");
    if (const toml::node* n = role->get("nameserver")) r.Nameserver = in.boolean(*n, "nameserver");
    if (const toml::node* n = role->get("units")) r.Units = in.strings(*n, "units");
    out.push_back(std::move(r));
  }
}

void readMutes(const toml::node& node, Reader& in, std::vector<Mute>& out) {
  const toml::array* list = node.as_array();
  // This test is what allows as_table() to be dereferenced unchecked in the loop.
  if (list == nullptr || !list->is_array_of_tables()) {
    in.wrongType(node, "mute", "a list of tables ([[mute]])");
    return;
  }
  for (const toml::node& element : *list) {
    const toml::table& table = *element.as_table();
    in.onlyKeys(table, {"check", "nodes", "until"}, " in [[mute]]");
    Mute m;
    // Kept for ApplyMutes, which names this line in the message of each result it mutes.
    m.Line = element.source().begin.line;
    // "check" is the only required key. Without "nodes" the mute covers every node, and without
    // "until" it doesn't expire.
    const toml::node* check = table.get("check");
    if (check == nullptr) {
      in.fail(element.source().begin, "[[mute]] needs check = \"ID\"");
      return;
    }
    if (std::optional<std::string> id = in.string(*check, "check")) {
      if (!knownCheck(*id))
        in.fail(check->source().begin, fmt::format("unknown check {}", platform::Quote(*id)));
      m.Check = *id;
    }
    if (const toml::node* n = table.get("nodes")) {
      if (auto nodes = in.strings(*n, "nodes")) {
        // ApplyMutes takes an empty Nodes to mean every node, so an empty list in the file would
        // mute far more than it seems to say.
        if (nodes->empty()) {
          in.fail(n->source().begin, "nodes lists no node (leave it out to mute every result)");
        }
        m.Nodes = std::move(*nodes);
      }
    }
    if (const toml::node* n = table.get("until")) {
      // Only a plain date is accepted; a date with a time of day is another TOML type and is
      // refused.
      if (const auto* d = n->as_date()) {
        m.Until = Date{d->get().year, d->get().month, d->get().day};
      } else {
        in.wrongType(*n, "until", "a date (2027-03-01)");
      }
    }
    out.push_back(std::move(m));
  }
}

// Gives the form PATH:LINE:COLUMN: TEXT, for instance "inspect.toml:4:1: unknown check ...".
std::string located(const std::string& path, const toml::source_position& at,
                    std::string_view what) {
  return fmt::format("{}:{}:{}: {}", path, at.line, at.column, what);
}

// The node `name` (user@host) is the one `pattern` names: the same, or its host.
bool namesNode(std::string_view pattern, std::string_view name) {
  if (pattern == name) return true;
  // The last "@" is used, as in the inventory, so the host of "a@b@h" is "h".
  const std::size_t at = name.rfind('@');
  // The npos test has to come first: npos + 1 wraps to 0, and substr would then yield the whole
  // name.
  return at != std::string_view::npos && name.substr(at + 1) == pattern;
}

}  // namespace

std::vector<std::string> SearchPaths() {
  return inspector::ConfigSearchPaths("velmo/inspect.toml");
}

// Uses local time, so a dated mute runs out at local midnight.
Date Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) return {};
  // tm_year counts from 1900 and tm_mon from 0, while Date holds the calendar numbers that
  // readMutes takes from the file.
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::vector<LevelInfo> Levels() {
  // A fresh value, so the listing shows the built-in defaults and not what a file has set.
  const inspector::Thresholds defaults;
  std::vector<LevelInfo> out;
  for (const LevelRule& rule : levelRules()) {
    // A rule with two levels gives two rows, warn before fail, and the others give one, in the
    // order of levelRules.
    if (rule.levels != nullptr) {
      const inspector::Levels& l = defaults.*(rule.levels);
      out.push_back({rule.check, "warn", rule.warn_meaning, rule.unit, fmt::format("{}", l.warn)});
      out.push_back({rule.check, "fail", rule.fail_meaning, rule.unit, fmt::format("{}", l.fail)});
    } else if (rule.warn_only != nullptr) {
      out.push_back({rule.check, "warn", rule.warn_meaning, rule.unit,
                     fmt::format("{}", defaults.*(rule.warn_only))});
    } else {
      // Reached only by a rule that has neither of the other two pointers, so its ratio must be
      // set.
      out.push_back({rule.check, "warn", rule.warn_meaning, rule.unit,
                     fmt::format("{}", defaults.*(rule.ratio))});
    }
  }
  return out;
}

platform::Result<File> Parse(std::string_view text, const std::string& path) {
  toml::table doc;
  // toml++ reports a syntax error by throwing; here it becomes an ordinary Error in the same
  // path:line:column form as the other faults.
  try {
    doc = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    return platform::Error{located(path, e.source().begin, e.description())};
  }
  File file;
  file.Path = path;
  Reader in;
  // Runs before onlyKeys so that this explanation is the first fault. Otherwise "format" would be
  // reported as just another unknown key.
  for (const auto& [key, value] : doc) {
    if (key.str() == "format") {
      in.fail(key.source().begin,
              "format cannot be set here: give --format on the command line (the plugin mode "
              "reads it from there alone)");
    }
  }
  in.onlyKeys(
      doc, {"all_checks", "timeout", "connect_timeout", "compact", "thresholds", "roles", "mute"},
      "");
  // Each section is read only while there is no fault, so after an unknown top-level key no
  // section is read at all.
  if (!in.fault) readDefaults(doc, in, file.Defaults);
  if (const toml::node* n = doc.get("thresholds"); n != nullptr && !in.fault) {
    if (const toml::table* t = in.table(*n, "thresholds")) {
      readThresholds(*t, in, file.Expectations.Thresholds);
    }
  }
  if (const toml::node* n = doc.get("roles"); n != nullptr && !in.fault) {
    if (const toml::table* t = in.table(*n, "roles")) readRoles(*t, in, file.Expectations.Roles);
  }
  if (const toml::node* n = doc.get("mute"); n != nullptr && !in.fault)
    readMutes(*n, in, file.Mutes);
  // The File may be partly filled at this point; on a fault it is dropped and only the error goes
  // out.
  if (in.fault) return platform::Error{located(path, in.fault->at, in.fault->what)};
  return file;
}

platform::Result<File> Load(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) {
    return platform::Error{fmt::format("{}: {}", path, platform::ErrnoText(errno))};
  }
  // Tested before opening, because opening a FIFO could block and a device might never end.
  if (!S_ISREG(st.st_mode)) return platform::Error{fmt::format("{}: not a regular file", path)};
  // A file of exactly 1048576 bytes still passes.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
    return platform::Error{fmt::format("{}: larger than 1 MiB", path)};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Error{fmt::format("{}: {}", path, platform::ErrnoText(errno))};
  std::ostringstream text;
  // For an empty file nothing is inserted, which sets failbit on `text` and not on `in`. Parse
  // then gets an empty string and returns a File with only defaults.
  text << in.rdbuf();
  if (in.bad()) return platform::Error{fmt::format("{}: read error", path)};
  return Parse(text.str(), path);
}

void ApplyRoles(const inspector::Expectations& expect, std::vector<inspector::Node>& nodes) {
  for (inspector::Node& node : nodes) {
    const inspector::RoleExpectation* role = expect.RoleOf(node);
    // Tests whether the role declares a value, not whether that value is true. A declared false is
    // copied too and overrides a role name beginning with "nameserver"; with nothing declared the
    // node stays as it was.
    if (role != nullptr && role->Nameserver) node.Nameserver = role->Nameserver;
  }
}

// Rewrites matching results in place, whatever their status, and removes none, so the number and
// order of results stay the same.
void ApplyMutes(const File& file, Date today, std::vector<inspector::CheckResult>& results) {
  std::vector<bool> muted(results.size(), false);  // the first mute that takes a result names it
  for (const Mute& m : file.Mutes) {
    // The last day is included: a mute until 2027-03-01 still applies on that day and is passed
    // over from 2027-03-02 on.
    if (m.Until && *m.Until < today) continue;
    for (std::size_t i = 0; i < results.size(); ++i) {
      inspector::CheckResult& r = results[i];
      // The ID doesn't change when a result is muted, so without the flag a second matching mute
      // would wrap the message again and give "skip" as the earlier status.
      if (muted[i] || r.ID != m.Check) continue;
      if (!m.Nodes.empty() &&
          std::none_of(m.Nodes.begin(), m.Nodes.end(),
                       [&](const std::string& n) { return namesNode(n, r.Node); })) {
        continue;
      }
      muted[i] = true;
      // Built before Status is overwritten, because the text quotes the earlier status and
      // message.
      r.Message =
          fmt::format("muted in {}:{} (was {}: {})", file.Path, m.Line, r.Status, r.Message);
      r.Status = inspector::Status(inspector::StatusSkip);
    }
  }
}

}  // namespace expect
