#include "pkg/inspector/history/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "pkg/inspector/config/config.h"
#include "pkg/inspector/history/answers.h"
#include "pkg/inspector/report/report.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/errno_text.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/terminal_text.h"
#include "pkg/platform/unicode.h"

namespace history {
namespace {

using json = nlohmann::ordered_json;
using inspector::CheckResult;

// A record past this size is refused rather than read into memory: a
// thousand nodes under --all-checks make some 20 MB.
constexpr std::size_t kMaxRecordBytes = std::size_t{256} << 20;

// ---- the record's JSON form ----

json textList(const std::vector<std::string>& items) {
  json list = json::array();
  for (const std::string& s : items) list.push_back(platform::ToValidUTF8(s));
  return list;
}

json checkJSON(const CheckResult& r) {
  json c = json::object();
  c["id"] = platform::ToValidUTF8(r.ID);
  c["name"] = platform::ToValidUTF8(r.Name);
  c["subsystem"] = platform::ToValidUTF8(r.Subsystem);
  c["severity"] = static_cast<int>(r.Severity);
  c["status"] = platform::ToValidUTF8(r.Status);
  c["message"] = platform::ToValidUTF8(r.Message);
  if (!r.Node.empty()) c["node"] = platform::ToValidUTF8(r.Node);
  if (!r.Element.empty()) c["element"] = platform::ToValidUTF8(r.Element);
  return c;
}

// Reads members of a parsed document, keeping the first fault, named by
// the member's path ("checks[3].status").
class Reader {
 public:
  explicit Reader(std::string_view kind) : kind_(kind) {}

  std::optional<platform::Error> fault() const {
    if (fault_.empty()) return std::nullopt;
    return platform::Error{fmt::format("malformed {}: {}", kind_, fault_)};
  }

  const json* member(const json& obj, const char* key, const std::string& path, bool required) {
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    if (required) note(path, "is missing");
    return nullptr;
  }

  const json* object(const json& obj, const char* key, const std::string& path) {
    const json* v = member(obj, key, path, true);
    if (v != nullptr && !v->is_object()) {
      note(path, "is not an object");
      return nullptr;
    }
    return v;
  }

  std::string text(const json& obj, const char* key, const std::string& path,
                   bool required = true) {
    const json* v = member(obj, key, path, required);
    if (v == nullptr) return "";
    if (!v->is_string()) {
      note(path, "is not a string");
      return "";
    }
    return v->get<std::string>();
  }

  std::int64_t integer(const json& obj, const char* key, const std::string& path) {
    const json* v = member(obj, key, path, true);
    if (v == nullptr) return 0;
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() &&
         v->get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      note(path, "is not an integer");
      return 0;
    }
    return v->get<std::int64_t>();
  }

  bool boolean(const json& obj, const char* key, const std::string& path) {
    const json* v = member(obj, key, path, true);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      note(path, "is not true or false");
      return false;
    }
    return v->get<bool>();
  }

  std::vector<std::string> texts(const json& obj, const char* key, const std::string& path) {
    const json* v = member(obj, key, path, true);
    std::vector<std::string> out;
    if (v == nullptr) return out;
    if (!v->is_array()) {
      note(path, "is not a list");
      return out;
    }
    for (const json& item : *v) {
      if (!item.is_string()) {
        note(path, "is not a list of strings");
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  std::vector<CheckResult> checks(const json& list, const std::string& path) {
    std::vector<CheckResult> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string at = fmt::format("{}[{}]", path, i);
      const json& c = list[i];
      if (!c.is_object()) {
        note(at, "is not an object");
        return {};
      }
      CheckResult r;
      r.ID = text(c, "id", at + ".id");
      r.Name = text(c, "name", at + ".name");
      r.Subsystem = text(c, "subsystem", at + ".subsystem");
      const std::int64_t sev = integer(c, "severity", at + ".severity");
      if (sev < static_cast<int>(inspector::Severity::Low) ||
          sev > static_cast<int>(inspector::Severity::Critical)) {
        note(at + ".severity", "is not a severity (0 to 3)");
      }
      r.Severity = static_cast<inspector::Severity>(sev);
      r.Status = text(c, "status", at + ".status");
      r.Message = text(c, "message", at + ".message");
      r.Node = text(c, "node", at + ".node", false);
      r.Element = text(c, "element", at + ".element", false);
      if (!fault_.empty()) return {};
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  void note(const std::string& path, std::string_view problem) {
    if (fault_.empty()) fault_ = fmt::format("{} {}", path, problem);
  }

  std::string kind_;
  std::string fault_;
};

platform::Result<Record> recordOf(const json& doc) {
  Reader in("record");
  // The version first: a newer record may be laid out otherwise.
  const std::int64_t version = in.integer(doc, "version", "version");
  if (auto f = in.fault()) return *f;
  if (version > kRecordVersion) {
    return platform::Error{fmt::format("record version {} is newer than this program reads ({})",
                                       version, kRecordVersion)};
  }
  if (version < 1) return platform::Error{"malformed record: version is not 1 or more"};
  Record run;
  run.Version = static_cast<int>(version);
  run.Time = in.integer(doc, "time_unix", "time_unix");
  run.Environment = in.text(doc, "environment", "environment");
  if (version >= 2) {
    const std::int64_t count = in.integer(doc, "environment_nodes", "environment_nodes");
    if (count < 0) return platform::Error{"malformed record: environment_nodes is negative"};
    run.EnvironmentNodes = static_cast<std::size_t>(count);
    run.EnvironmentDigest = in.text(doc, "environment_digest", "environment_digest");
  }
  if (const json* sel = in.object(doc, "selection", "selection")) {
    run.Selection.Subsystem = in.texts(*sel, "subsystem", "selection.subsystem");
    run.Selection.Hosts = in.texts(*sel, "hosts", "selection.hosts");
    run.Selection.Exclude = in.texts(*sel, "exclude", "selection.exclude");
    run.Selection.Only = in.texts(*sel, "only", "selection.only");
    run.Selection.AllChecks = in.boolean(*sel, "all_checks", "selection.all_checks");
    if (version >= 2) {
      const json* shard = in.member(*sel, "shard", "selection.shard", true);
      if (shard != nullptr && !shard->is_null()) {
        std::optional<inspector::Shard> parsed;
        if (shard->is_string()) parsed = inspector::ParseShard(shard->get<std::string>());
        if (!parsed)
          return platform::Error{"malformed record: selection.shard is not null nor K/N"};
        run.Selection.Shard = parsed;
      }
    }
  }
  run.Judged = in.texts(doc, "judged", "judged");
  if (const json* nodes = in.object(doc, "nodes", "nodes")) {
    run.Inspected = in.texts(*nodes, "inspected", "nodes.inspected");
    run.Reached = in.texts(*nodes, "reached", "nodes.reached");
  }
  if (const json* checks = in.member(doc, "checks", "checks", true)) {
    if (!checks->is_array()) return platform::Error{"malformed record: checks is not a list"};
    run.Checks = in.checks(*checks, "checks");
  }
  if (auto f = in.fault()) return *f;
  if (version >= 2) {
    const json* answers = in.member(doc, "answers", "answers", true);
    if (auto f = in.fault()) return *f;
    platform::Result<std::vector<RecordedNode>> read = AnswersOf(*answers);
    if (!read.OK()) return platform::Error{"malformed record: " + read.error().message};
    run.Answers = std::move(read).value();
    // One node of answers for each node inspected, and the other way round.
    std::set<std::string> inspected(run.Inspected.begin(), run.Inspected.end());
    if (inspected.size() != run.Inspected.size()) {
      return platform::Error{"malformed record: nodes.inspected names a node twice"};
    }
    if (run.Inspected.size() > run.EnvironmentNodes) {
      return platform::Error{"malformed record: more nodes inspected than environment_nodes"};
    }
    if (run.Answers.size() != inspected.size()) {
      return platform::Error{
          fmt::format("malformed record: answers of {} nodes, not of the {} inspected",
                      run.Answers.size(), inspected.size())};
    }
    for (std::size_t i = 0; i < run.Answers.size(); ++i) {
      if (inspected.erase(run.Answers[i].Name()) == 0) {
        return platform::Error{
            fmt::format("malformed record: answers[{}] is of a node not inspected, or twice", i)};
      }
    }
  }
  return run;
}

platform::Result<Record> reportOf(const json& doc) {
  Reader in("report");
  Record run;
  run.Report = true;
  const std::int64_t total = in.integer(doc["summary"], "total", "summary.total");
  const json& checks = doc["checks"];
  if (checks.is_array()) run.Checks = in.checks(checks, "checks");
  if (auto f = in.fault()) return *f;
  if (total < 0 || static_cast<std::size_t>(total) != run.Checks.size()) {
    return platform::Error{
        fmt::format("the report lists only {} of its {} results (written with --only)",
                    run.Checks.size(), total)};
  }
  return run;
}

// ---- comparing ----

// A result's identity across runs, in the repaired form a record keeps.
struct Key {
  std::string id, node, element;
  auto operator<=>(const Key&) const = default;
};

Key keyOf(const CheckResult& r) {
  return {platform::ToValidUTF8(r.ID), platform::ToValidUTF8(r.Node),
          platform::ToValidUTF8(r.Element)};
}

// 2 fail, 1 warn, 0 pass; -1 for skip and statuses of no rank.
int rank(std::string_view status) {
  if (status == inspector::StatusFail) return 2;
  if (status == inspector::StatusWarn) return 1;
  if (status == inspector::StatusPass) return 0;
  return -1;
}

bool alarming(std::string_view status) { return rank(status) > 0; }

std::set<std::string> repairedSet(const std::vector<std::string>& items) {
  std::set<std::string> out;
  for (const std::string& s : items) out.insert(platform::ToValidUTF8(s));
  return out;
}

// What a run judged: its subsystems, on its nodes (cluster-wide results
// need only the subsystem). A report judged everything.
class Scope {
 public:
  explicit Scope(const Record& run)
      : all_(run.Report),
        judged_(repairedSet(run.Judged)),
        inspected_(repairedSet(run.Inspected)) {}
  bool covers(const CheckResult& r) const {
    if (all_) return true;
    if (!judged_.contains(platform::ToValidUTF8(r.Subsystem))) return false;
    return r.Node.empty() || inspected_.contains(platform::ToValidUTF8(r.Node));
  }

 private:
  bool all_;
  std::set<std::string> judged_;
  std::set<std::string> inspected_;
};

// Whether `selection` takes the node `name` (user@host) of its environment.
bool selects(const Selection& selection, const std::string& name) {
  inspector::Node n;
  const std::size_t at = name.rfind('@');
  n.User = at == std::string::npos ? "" : name.substr(0, at);
  n.Host = at == std::string::npos ? name : name.substr(at + 1);
  if (selection.Shard && !selection.Shard->Holds(n)) return false;
  return !inspector::FilterByHosts({n}, selection.Hosts, selection.Exclude).empty();
}

std::vector<NodeChange> nodeChanges(const Record& before, const Record& now) {
  std::vector<NodeChange> out;
  if (before.Report) return out;
  const std::set<std::string> was = repairedSet(before.Inspected);
  const std::set<std::string> is = repairedSet(now.Inspected);
  const std::set<std::string> was_reached = repairedSet(before.Reached);
  const std::set<std::string> is_reached = repairedSet(now.Reached);
  std::set<std::string> seen;
  for (const std::string& raw : now.Inspected) {
    const std::string n = platform::ToValidUTF8(raw);
    if (!seen.insert(n).second) continue;
    if (!was.contains(n)) {
      if (selects(before.Selection, n)) out.push_back({"appeared", n});
    } else if (was_reached.contains(n) && !is_reached.contains(n)) {
      out.push_back({"unreached", n});
    } else if (!was_reached.contains(n) && is_reached.contains(n)) {
      out.push_back({"reached", n});
    }
  }
  for (const std::string& raw : before.Inspected) {
    const std::string n = platform::ToValidUTF8(raw);
    if (!seen.insert(n).second || is.contains(n)) continue;
    if (selects(now.Selection, n)) out.push_back({"disappeared", n});
  }
  return out;
}

// Pairs each result of `now` with one of `before` (or none): by key when
// the key is unique in both runs, else by key and message.
std::vector<std::optional<std::size_t>> match(const std::vector<CheckResult>& before,
                                              const std::vector<CheckResult>& now) {
  std::map<Key, std::vector<std::size_t>> was, is;
  for (std::size_t i = 0; i < before.size(); ++i) was[keyOf(before[i])].push_back(i);
  for (std::size_t i = 0; i < now.size(); ++i) is[keyOf(now[i])].push_back(i);
  std::vector<std::optional<std::size_t>> partner(now.size());
  for (const auto& [key, mine] : is) {
    auto found = was.find(key);
    if (found == was.end()) continue;
    const std::vector<std::size_t>& theirs = found->second;
    if (mine.size() == 1 && theirs.size() == 1) {
      partner[mine[0]] = theirs[0];
      continue;
    }
    std::vector<bool> taken(theirs.size(), false);
    for (std::size_t i : mine) {
      const std::string msg = platform::ToValidUTF8(now[i].Message);
      for (std::size_t j = 0; j < theirs.size(); ++j) {
        if (taken[j] || platform::ToValidUTF8(before[theirs[j]].Message) != msg) continue;
        taken[j] = true;
        partner[i] = theirs[j];
        break;
      }
    }
  }
  return partner;
}

// Worse and new first, then changed, then better and resolved.
int group(std::string_view change) {
  if (change == "new" || change == "worse") return 0;
  if (change == "changed") return 1;
  return 2;
}

// ---- rendering ----

std::string_view statusWord(std::string_view status) {
  if (status == inspector::StatusPass) return "OK";
  if (status == inspector::StatusFail) return "FAIL";
  if (status == inspector::StatusWarn) return "WARN";
  if (status == inspector::StatusSkip) return "SKIP";
  return "??";
}

std::string_view nodeWords(std::string_view change) {
  if (change == "unreached") return "no longer reached";
  if (change == "reached") return "reached again";
  return change;
}

void appendMember(std::string& buf, std::string_view indent, std::string_view key,
                  std::string_view value, bool last = false) {
  fmt::format_to(std::back_inserter(buf), "{}{}: {}{}\n", indent, inspector::JSONString(key), value,
                 last ? "" : ",");
}

std::string jsonStatus(std::string_view status) {
  return status.empty() ? "null" : inspector::JSONString(status);
}

// ---- the files of a record ----

// What a file that is not a regular one is, for the refusals.
std::string_view fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

constexpr std::size_t kTempSuffix = 6;  // mkostemp's "XXXXXX"

bool tempSuffix(std::string_view s) {
  return s.size() == kTempSuffix && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// A record's path, its directory and the names of its temporary files:
// ".NAME.XXXXXX" beside it.
class RecordFiles {
 public:
  explicit RecordFiles(const std::string& path) : path_(path) {
    const std::filesystem::path target(path);
    dir_ = target.parent_path().string();
    if (dir_.empty()) dir_ = ".";
    prefix_ = "." + target.filename().string() + ".";
  }

  // A template for mkostemp.
  std::string pattern() const { return dir_ + "/" + prefix_ + std::string(kTempSuffix, 'X'); }

  platform::Error createError(int err) const {
    return platform::Error{
        fmt::format("create temporary file in {}: {}", dir_, platform::ErrnoText(err))};
  }

  // Why the record may not take the place of what is at the path, if it
  // may not.
  std::optional<platform::Error> targetFault() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      return platform::Error{
          "a symbolic link; give the file it points to (the record would replace the link)"};
    }
    return platform::Error{fmt::format("not a regular file ({})", fileKind(st.st_mode))};
  }

  // Removes the regular files of the temporary pattern that no writer
  // holds locked: their writers are gone. Best effort: what cannot be
  // opened or locked stays.
  void removeStale() const {
    platform::UniqueFd dir(platform::RetryEintr(
        [&] { return ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir.valid()) return;
    DIR* stream = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (stream == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(stream)) {
      const std::string_view name = e->d_name;
      if (name.starts_with(prefix_) && tempSuffix(name.substr(prefix_.size())))
        names.emplace_back(name);
    }
    ::closedir(stream);
    for (const std::string& name : names) {
      platform::UniqueFd file(platform::RetryEintr([&] {
        return ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      }));
      struct stat held {
      }, now{};
      if (!file.valid() || ::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
      if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
      // Still the file locked, not one made under the name since.
      if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
          now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
        continue;
      }
      ::unlinkat(dir.get(), name.c_str(), 0);
    }
  }

 private:
  std::string path_, dir_, prefix_;
};

}  // namespace

std::vector<std::string> JudgedSubsystems(const std::vector<std::string>& subsystems,
                                          bool all_checks) {
  std::set<std::string> judged;
  for (const inspector::Checker* checker : inspector::SelectedCheckers(subsystems, all_checks)) {
    if (!checker->names.empty()) judged.insert(checker->names.front());
  }
  return {judged.begin(), judged.end()};
}

std::string FormatTime(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return fmt::format("@{}", unix_seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string EnvironmentDigest(const std::vector<inspector::Node>& environment) {
  std::vector<std::string> names;
  names.reserve(environment.size());
  for (const inspector::Node& n : environment) names.push_back(n.Name());
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& n : names) joined.append(n).push_back('\n');
  return fmt::format("fnv1a64:{:016x}", inspector::NodeHash(joined));
}

RecordedNode RecordNode(const inspector::Node& node, const std::vector<std::string>& subsystems,
                        inspector::NodeAnswers answers) {
  RecordedNode r;
  r.User = node.User;
  r.Host = node.Host;
  r.Role = node.Role;
  r.Line = node.Line;
  r.KeyLogin = !node.SSHKey.empty();
  const std::vector<std::string_view> probes = inspector::ProbeNames(node, subsystems);
  for (std::size_t i = 0; i < answers.Results.size(); ++i) {
    r.Probes.emplace_back(i < probes.size() ? probes[i] : std::string_view());
  }
  r.Answers = std::move(answers);
  return r;
}

platform::Result<inspector::NodeData> ReplayRecordedNode(
    const inspector::Node& node, const RecordedNode& recorded,
    const std::vector<std::string>& subsystems) {
  const std::vector<std::string_view> probes = inspector::ProbeNames(node, subsystems);
  // Calls per probe stop after a cut: the answers are then of the first
  // probes only.
  bool fits = recorded.Probes.size() <= probes.size() &&
              (!recorded.Answers.OneCall || recorded.Probes.size() == probes.size());
  for (std::size_t i = 0; fits && i < recorded.Probes.size(); ++i) {
    fits = recorded.Probes[i] == probes[i];
  }
  if (!fits) {
    return platform::Error{fmt::format(
        "its answers are of probes {}; its subsystems run {}",
        recorded.Probes.empty() ? "none" : fmt::format("{}", fmt::join(recorded.Probes, ", ")),
        probes.empty() ? "none" : fmt::format("{}", fmt::join(probes, ", ")))};
  }
  return inspector::ReplayNode(node, subsystems, recorded.Answers);
}

platform::Result<Merged> MergeRecords(const std::vector<NamedRecord>& records, bool newest) {
  Merged out;
  struct Holder {
    std::size_t file;  // index into records
    std::size_t node;  // index into out.Nodes
  };
  std::map<std::string, Holder> by_host;
  for (std::size_t f = 0; f < records.size(); ++f) {
    const std::string& file = records[f].File;
    const Record& run = records[f].Run;
    if (run.Report) {
      return platform::Error{fmt::format(
          "{}: a JSON report keeps no answers (--from reads the records of --save)", file)};
    }
    if (run.Version < 2) {
      return platform::Error{
          fmt::format("{}: a record of version {} keeps no answers (saved by an older program)",
                      file, run.Version)};
    }
    if (f == 0) {
      out.Environment = run.Environment;
      out.EnvironmentNodes = run.EnvironmentNodes;
      out.EnvironmentDigest = run.EnvironmentDigest;
      out.Subsystem = run.Selection.Subsystem;
      out.AllChecks = run.Selection.AllChecks;
      out.FirstFile = file;
      out.Time = run.Time;
    } else {
      const Record& first = records[0].Run;
      if (run.Environment != first.Environment) {
        return platform::Error{fmt::format("{}: a run of environment {}, not {} (as {})", file,
                                           inspector::JSONString(run.Environment),
                                           inspector::JSONString(first.Environment),
                                           records[0].File)};
      }
      if (run.EnvironmentNodes != first.EnvironmentNodes ||
          run.EnvironmentDigest != first.EnvironmentDigest) {
        return platform::Error{fmt::format(
            "{}: made from another inventory of environment {} than {} ({} nodes, {} there)", file,
            inspector::JSONString(run.Environment), records[0].File, run.EnvironmentNodes,
            first.EnvironmentNodes)};
      }
      if (out.SubsystemsDiffer.empty() && run.Selection.Subsystem != out.Subsystem) {
        out.SubsystemsDiffer = file;
      }
      if (out.AllChecksDiffer.empty() && run.Selection.AllChecks != out.AllChecks) {
        out.AllChecksDiffer = file;
      }
      out.Time = std::max(out.Time, run.Time);
    }
    std::set<std::string> hosts_here;
    for (const RecordedNode& recorded : run.Answers) {
      inspector::Node node;
      node.Environment = run.Environment;
      node.User = recorded.User;
      node.Host = recorded.Host;
      node.Role = recorded.Role;
      node.Line = recorded.Line;
      if (recorded.KeyLogin) node.SSHKey = kRecordedKey;
      platform::Result<inspector::NodeData> data =
          ReplayRecordedNode(node, recorded, run.Selection.Subsystem);
      if (!data.OK()) {
        return platform::Error{fmt::format(
            "{}: node {}: {}", file, inspector::JSONString(recorded.Name()), data.error().message)};
      }
      MergedNode merged{node, recorded, std::move(data).value(), file, run.Selection.Subsystem};
      auto held = by_host.find(recorded.Host);
      if (held != by_host.end() && !hosts_here.contains(recorded.Host)) {
        const Record& other = records[held->second.file].Run;
        if (!newest) {
          return platform::Error{
              fmt::format("{} and {}: both hold node {} (--from-newest keeps the newer)",
                          records[held->second.file].File, file,
                          inspector::JSONString(out.Nodes[held->second.node].Node.Name()))};
        }
        if (run.Time >= other.Time) {
          out.Nodes[held->second.node] = std::move(merged);
          held->second.file = f;
        }
        hosts_here.insert(recorded.Host);
        continue;
      }
      hosts_here.insert(recorded.Host);
      by_host[recorded.Host] = Holder{f, out.Nodes.size()};
      out.Nodes.push_back(std::move(merged));
    }
  }
  std::stable_sort(
      out.Nodes.begin(), out.Nodes.end(),
      [](const MergedNode& a, const MergedNode& b) { return a.Node.Line < b.Node.Line; });
  return out;
}

std::string RenderRecord(const Record& run) {
  json doc = json::object();
  doc["format"] = kRecordFormat;
  doc["version"] = kRecordVersion;
  doc["time"] = FormatTime(run.Time);
  doc["time_unix"] = run.Time;
  doc["environment"] = platform::ToValidUTF8(run.Environment);
  doc["environment_nodes"] = run.EnvironmentNodes;
  doc["environment_digest"] = platform::ToValidUTF8(run.EnvironmentDigest);
  json sel = json::object();
  sel["subsystem"] = textList(run.Selection.Subsystem);
  sel["hosts"] = textList(run.Selection.Hosts);
  sel["exclude"] = textList(run.Selection.Exclude);
  sel["only"] = textList(run.Selection.Only);
  sel["all_checks"] = run.Selection.AllChecks;
  sel["shard"] =
      run.Selection.Shard
          ? json(fmt::format("{}/{}", run.Selection.Shard->Index, run.Selection.Shard->Count))
          : json(nullptr);
  doc["selection"] = std::move(sel);
  doc["judged"] = textList(run.Judged);
  json nodes = json::object();
  nodes["inspected"] = textList(run.Inspected);
  nodes["reached"] = textList(run.Reached);
  doc["nodes"] = std::move(nodes);
  json checks = json::array();
  for (const CheckResult& r : run.Checks) checks.push_back(checkJSON(r));
  doc["checks"] = std::move(checks);
  doc["answers"] = AnswersJSON(run.Answers);
  // Every string was repaired above; the handler only keeps dump from
  // throwing should one have been missed.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<platform::Error> CheckRecordTarget(const std::string& path) {
  const RecordFiles files(path);
  files.removeStale();
  std::string temp = files.pattern();
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return files.createError(errno);
  ::unlink(temp.c_str());
  ::close(fd);
  return files.targetFault();
}

std::optional<platform::Error> WriteRecord(const std::string& path, const Record& run,
                                           PendingWrite* pending) {
  const std::string text = RenderRecord(run);
  const RecordFiles files(path);
  files.removeStale();
  std::unique_lock<std::mutex> hold;
  if (pending != nullptr) hold = std::unique_lock(pending->mu_);
  std::string temp;
  platform::UniqueFd file;
  // Locked while it exists, so that no other write's clean-up takes it for
  // stale; one that took it between its making and the lock has removed
  // it, and another is made. Where files take no locks it goes unlocked.
  for (int attempt = 0; attempt < 3 && !file.valid(); ++attempt) {
    temp = files.pattern();
    // mkostemp makes the file with mode 0600 whatever the umask.
    platform::UniqueFd made(mkostemp(temp.data(), O_CLOEXEC));
    if (!made.valid()) return files.createError(errno);
    struct stat st {};
    if (platform::RetryEintr([&] { return ::flock(made.get(), LOCK_EX); }) == 0 &&
        ::fstat(made.get(), &st) == 0 && st.st_nlink == 0) {
      continue;
    }
    file = std::move(made);
  }
  if (!file.valid()) return files.createError(EAGAIN);
  // Removed on every way out but the rename, exceptions included.
  struct Remove {
    const std::string& temp;
    PendingWrite* pending;
    std::unique_lock<std::mutex>& hold;
    bool armed = true;
    ~Remove() {
      if (!armed) return;
      if (pending != nullptr && !hold.owns_lock()) hold.lock();
      ::unlink(temp.c_str());
      if (pending != nullptr) pending->temp_.clear();
    }
  } remove{temp, pending, hold};
  if (pending != nullptr) {
    pending->temp_ = temp;
    hold.unlock();
  }
  auto fail = [](std::string_view what, int err) {
    return platform::Error{fmt::format("{}: {}", what, platform::ErrnoText(err))};
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = platform::RetryEintr([&] { return ::write(file.get(), p, left); });
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      return fail(fmt::format("write {}", temp), err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (platform::RetryEintr([&] { return ::fsync(file.get()); }) != 0) {
    const int err = errno;
    return fail(fmt::format("write {}", temp), err);
  }
  if (std::optional<platform::Error> fault = files.targetFault()) return fault;
  // Not under the lock: a stop that removes the file meanwhile makes the
  // rename fail, or finds the name gone after it.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return fail(fmt::format("rename {} to {}", temp, path), err);
  }
  remove.armed = false;
  if (pending != nullptr) {
    hold.lock();
    pending->temp_.clear();
  }
  return std::nullopt;
}

void PendingWrite::Abandon(std::chrono::milliseconds wait) {
  // Never released: the process is about to exit. Tried, not waited for
  // with a timeout, so that thread checkers see the lock taken.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!mu_.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

platform::Result<Record> ParseRecord(std::string_view text) {
  // A report as the tool printed it: the headline (and --verbose lines)
  // come before the document's first line.
  if (text.starts_with("Inspecting ")) {
    const std::size_t body = text.find("\n{");
    if (body == std::string_view::npos)
      return platform::Error{"no JSON document after the headline"};
    text = text.substr(body + 1);
  }
  if (platform::TrimSpace(text).empty()) return platform::Error{"empty file"};
  json doc;
  // Every object's keys so far, innermost last: a key given twice would
  // leave one of its values unread.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> twice;
  const json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty() && !twice) {
      std::string key = parsed.get<std::string>();
      if (!keys.back().insert(key).second) twice = std::move(key);
    }
    return true;
  };
  try {
    doc = json::parse(text, note);
  } catch (const json::parse_error& e) {
    if (e.byte > text.size()) {
      return platform::Error{fmt::format("truncated JSON (it ends at byte {})", text.size())};
    }
    return platform::Error{fmt::format("not JSON (syntax error at byte {})", e.byte)};
  } catch (const json::out_of_range&) {
    // A number no double holds (1e999): the parser's other exception.
    return platform::Error{"not JSON (a number out of range)"};
  }
  if (twice) {
    constexpr std::size_t kShownKey = 64;
    const bool cut = twice->size() > kShownKey;
    return platform::Error{fmt::format("duplicate key {}{} in one object",
                                       inspector::JSONString(twice->substr(0, kShownKey)),
                                       cut ? "..." : "")};
  }
  if (doc.is_object() && doc.contains("format")) {
    if (!doc["format"].is_string() || doc["format"].get<std::string>() != kRecordFormat) {
      return platform::Error{"not a record of --save nor a --format=json report"};
    }
    return recordOf(doc);
  }
  if (doc.is_object() && doc.contains("summary") && doc["summary"].is_object() &&
      doc.contains("checks") && (doc["checks"].is_array() || doc["checks"].is_null())) {
    return reportOf(doc);
  }
  return platform::Error{"not a record of --save nor a --format=json report"};
}

platform::Result<Record> ReadRecord(const std::string& path) {
  // What is no regular file, or too large, is refused before it is opened
  // (a FIFO would block, a device give without end) and checked again once
  // open, in case it changed meanwhile.
  const auto refusal = [](const struct stat& st) -> std::optional<platform::Error> {
    if (S_ISDIR(st.st_mode)) return platform::Error{"open: " + platform::ErrnoText(EISDIR)};
    if (!S_ISREG(st.st_mode)) {
      return platform::Error{fmt::format("not a regular file ({})", fileKind(st.st_mode))};
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxRecordBytes) {
      return platform::Error{fmt::format("larger than {} MiB", kMaxRecordBytes >> 20)};
    }
    return std::nullopt;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return platform::Error{"open: " + platform::ErrnoText(errno)};
  if (std::optional<platform::Error> refused = refusal(st)) return *refused;
  const int fd =
      platform::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return platform::Error{"open: " + platform::ErrnoText(errno)};
  platform::UniqueFd file(fd);
  if (::fstat(file.get(), &st) != 0) return platform::Error{"read: " + platform::ErrnoText(errno)};
  if (std::optional<platform::Error> refused = refusal(st)) return *refused;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = platform::RetryEintr([&] { return ::read(file.get(), buf, sizeof buf); });
    if (n < 0) return platform::Error{"read: " + platform::ErrnoText(errno)};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxRecordBytes) {
      return platform::Error{fmt::format("larger than {} MiB", kMaxRecordBytes >> 20)};
    }
  }
  return ParseRecord(text);
}

std::vector<std::optional<std::size_t>> MatchResults(const std::vector<CheckResult>& before,
                                                     const std::vector<CheckResult>& now) {
  return match(before, now);
}

Changes Diff(const Record& before, const Record& now) {
  Changes out;
  if (!before.Report) {
    out.Since = before.Time;
    out.Elapsed = std::max<std::int64_t>(0, now.Time - before.Time);
  }
  out.Nodes = nodeChanges(before, now);
  std::set<std::string> reach_changed;
  for (const NodeChange& n : out.Nodes) {
    if (n.Change == "unreached" || n.Change == "reached") reach_changed.insert(n.Node);
  }
  const std::set<std::string> reached_now = repairedSet(now.Reached);

  const Scope judged_before(before);
  const Scope judged_now(now);
  const std::vector<std::optional<std::size_t>> partner = match(before.Checks, now.Checks);
  std::vector<bool> paired(before.Checks.size(), false);
  for (std::size_t i = 0; i < now.Checks.size(); ++i) {
    const CheckResult& r = now.Checks[i];
    if (!partner[i]) {
      if (!judged_before.covers(r)) {
        ++out.NotCompared;
      } else if (alarming(r.Status)) {
        out.Results.push_back({"new", r, "", r.Status});
      }
      continue;
    }
    paired[*partner[i]] = true;
    const inspector::Status& was = before.Checks[*partner[i]].Status;
    if (was == r.Status) {
      if (out.Elapsed > 0 && r.Status == inspector::StatusFail) out.StillFailing.push_back(r);
      continue;
    }
    const int from = rank(was);
    const int to = rank(r.Status);
    std::string change;
    if (from < 0 || to < 0) {
      const bool skip = was == inspector::StatusSkip || r.Status == inspector::StatusSkip;
      if (skip && reach_changed.contains(platform::ToValidUTF8(r.Node))) continue;
      change = "changed";
    } else {
      change = to > from ? "worse" : "better";
    }
    out.Results.push_back({std::move(change), r, was, r.Status});
  }
  for (std::size_t j = 0; j < before.Checks.size(); ++j) {
    if (paired[j]) continue;
    const CheckResult& r = before.Checks[j];
    if (!judged_now.covers(r)) {
      ++out.NotCompared;
    } else if (!r.Node.empty() && !reached_now.contains(platform::ToValidUTF8(r.Node))) {
      continue;  // unknown, not resolved: the node was not reached
    } else if (alarming(r.Status)) {
      out.Results.push_back({"resolved", r, r.Status, ""});
    }
  }
  std::stable_sort(out.Results.begin(), out.Results.end(),
                   [](const ResultChange& a, const ResultChange& b) {
                     return group(a.Change) < group(b.Change);
                   });
  return out;
}

std::string RenderChangesTable(const Changes& changes, std::string_view source) {
  const std::string since =
      changes.Since ? FormatTime(*changes.Since) : platform::TerminalSafe(source);
  std::string buf;
  if (changes.Results.empty() && changes.Nodes.empty()) {
    buf = fmt::format("\nNo changes since {}.\n", since);
  } else {
    buf = fmt::format("\nChanges since {}:\n", since);
  }
  for (const ResultChange& c : changes.Results) {
    const CheckResult& r = c.Result;
    const std::string node =
        r.Node.empty() ? std::string() : fmt::format(" ({})", platform::TerminalSafe(r.Node));
    const std::string message =
        r.Message.empty() ? std::string() : ": " + platform::TerminalSafe(r.Message);
    fmt::format_to(std::back_inserter(buf), "  {:>4} -> {:<4}  {}{}{}\n",
                   c.Was.empty() ? "new" : statusWord(c.Was),
                   c.Now.empty() ? "gone" : statusWord(c.Now), platform::TerminalSafe(r.ID), node,
                   message);
  }
  for (const NodeChange& n : changes.Nodes) {
    fmt::format_to(std::back_inserter(buf), "  node {}: {}\n", platform::TerminalSafe(n.Node),
                   nodeWords(n.Change));
  }
  for (const CheckResult& r : changes.StillFailing) {
    const std::string node =
        r.Node.empty() ? std::string() : fmt::format(" ({})", platform::TerminalSafe(r.Node));
    fmt::format_to(std::back_inserter(buf), "  still FAIL  {}{}: for at least {}\n",
                   platform::TerminalSafe(r.ID), node,
                   platform::FormatDuration(std::chrono::seconds(changes.Elapsed)));
  }
  if (changes.NotCompared > 0) {
    fmt::format_to(std::back_inserter(buf),
                   "  ({} {} outside the other run's selection not compared)\n",
                   changes.NotCompared, changes.NotCompared == 1 ? "result" : "results");
  }
  return buf;
}

std::string RenderChangesJSON(const Changes& changes) {
  constexpr std::string_view in = "    ";
  constexpr std::string_view item = "        ";
  std::string buf = "{\n";
  appendMember(buf, in, "since",
               changes.Since ? inspector::JSONString(FormatTime(*changes.Since)) : "null");
  appendMember(buf, in, "since_unix", changes.Since ? fmt::to_string(*changes.Since) : "null");
  buf += "    \"results\": [";
  for (std::size_t i = 0; i < changes.Results.size(); ++i) {
    const ResultChange& c = changes.Results[i];
    const CheckResult& r = c.Result;
    buf += i == 0 ? "\n      {\n" : ",\n      {\n";
    appendMember(buf, item, "change", inspector::JSONString(c.Change));
    appendMember(buf, item, "id", inspector::JSONString(r.ID));
    appendMember(buf, item, "name", inspector::JSONString(r.Name));
    appendMember(buf, item, "subsystem", inspector::JSONString(r.Subsystem));
    appendMember(buf, item, "severity", fmt::to_string(static_cast<int>(r.Severity)));
    appendMember(buf, item, "was", jsonStatus(c.Was));
    appendMember(buf, item, "status", jsonStatus(c.Now));
    const bool has_node = !r.Node.empty();
    const bool has_element = !r.Element.empty();
    appendMember(buf, item, "message", inspector::JSONString(r.Message), !has_node && !has_element);
    if (has_node) appendMember(buf, item, "node", inspector::JSONString(r.Node), !has_element);
    if (has_element) appendMember(buf, item, "element", inspector::JSONString(r.Element), true);
    buf += "      }";
  }
  buf += changes.Results.empty() ? "],\n" : "\n    ],\n";
  buf += "    \"nodes\": [";
  for (std::size_t i = 0; i < changes.Nodes.size(); ++i) {
    const NodeChange& n = changes.Nodes[i];
    buf += i == 0 ? "\n      {\n" : ",\n      {\n";
    appendMember(buf, item, "change", inspector::JSONString(n.Change));
    appendMember(buf, item, "node", inspector::JSONString(n.Node), true);
    buf += "      }";
  }
  buf += changes.Nodes.empty() ? "],\n" : "\n    ],\n";
  appendMember(buf, in, "not_compared", fmt::to_string(changes.NotCompared), true);
  buf += "  }";
  return buf;
}

}  // namespace history
