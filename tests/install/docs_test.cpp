// The manual page, the README and the report reference held to the program:
// the flags of its own usage text, its check catalogue, and what a real run
// over the simulated healthy cluster prints. A failure says which file lacks
// what, so whoever adds a flag or a check knows where to write it.

#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/cli/inspect_command.h"
#include "pkg/inspector/checks/node.h"
#include "pkg/inspector/checks/rqlite.h"
#include "pkg/inspector/config/config.h"
#include "pkg/inspector/expect/expect.h"
#include "pkg/platform/process.h"
#include "tests/sim/sim.h"
#include "tests/support/processes.h"
#include "tests/support/test_support.h"

namespace {

using ordered_json = nlohmann::ordered_json;

const char* const kManPage = "share/man/inspector.1.in";
const char* const kReport = "docs/report.md";
const char* const kReadme = "README.md";
const char* const kExample = "scripts/remote-nodes.conf.example";

std::string sourceFile(const std::string& rel) {
  return testsupport::ReadFile(testsupport::SourceRoot() / rel);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- the program's flags ----

struct Flag {
  std::string name;
  std::string def;  // the "(default ...)" text of the usage, unquoted; "" when none
};

std::string usageText() {
  std::ostringstream out, err;
  cli::RunInspect({"-h"}, out, err);
  return err.str();
}

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// The flag name that `text` opens with after `dashes` ("-" or "--"), when
// the name is followed by nothing, a blank or a tab; "" otherwise.
std::string leadingFlag(const std::string& text, const std::string& dashes) {
  if (text.rfind(dashes, 0) != 0) return "";
  std::size_t end = dashes.size();
  while (end < text.size() && isNameChar(text[end])) ++end;
  if (end == dashes.size() || (end < text.size() && text[end] != ' ' && text[end] != '\t'))
    return "";
  return text.substr(dashes.size(), end - dashes.size());
}

// The flags of the usage listing, in its order: "  -name[ string|duration]"
// with the help on the next line, or "  -x\t<help>" for a one-letter name.
std::vector<Flag> programFlags() {
  std::vector<Flag> flags;
  const std::vector<std::string> usage = lines(usageText());
  for (std::size_t i = 0; i < usage.size(); ++i) {
    if (usage[i].rfind("  -", 0) != 0) continue;
    const std::string entry = usage[i].substr(2);
    const std::string name = leadingFlag(entry, "-");
    if (name.empty()) continue;
    const std::string rest = entry.substr(1 + name.size());
    if (!rest.empty() && rest != " string" && rest != " duration" && rest[0] != '\t') continue;
    Flag f{name, ""};
    const std::string help =
        rest.starts_with("\t") ? rest : (i + 1 < usage.size() ? usage[i + 1] : "");
    const std::size_t at = help.rfind(" (default ");
    if (at != std::string::npos && help.ends_with(")")) {
      f.def = help.substr(at + 10, help.size() - at - 11);
      if (f.def.size() >= 2 && f.def.front() == '"' && f.def.back() == '"') {
        f.def = f.def.substr(1, f.def.size() - 2);
      }
    }
    flags.push_back(f);
  }
  return flags;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at; (at = text.find(from, done)) != std::string::npos; done = at + from.size()) {
    out.append(text, done, at - done).append(to);
  }
  out.append(text, done);
  text = std::move(out);
}

// Roff text as read: font changes dropped, escapes resolved, the macro names
// of the lines cut, the lines joined with blanks.
std::string plain(const std::string& roff) {
  std::string out;
  for (std::string line : lines(roff)) {
    for (const char* macro : {".B ", ".BR ", ".I ", ".IR ", ".RB ", ".RI "}) {
      if (line.rfind(macro, 0) == 0) line = line.substr(std::string_view(macro).size());
    }
    for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"}) replaceAll(line, font, "");
    replaceAll(line, "\\-", "-");
    replaceAll(line, "\\(aq", "'");
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

// The .TP entries of one section of the manual page: the tag line (plain)
// and the body (plain), in page order.
std::vector<std::pair<std::string, std::string>> manEntries(const std::string& section) {
  std::vector<std::pair<std::string, std::string>> entries;
  bool in = false;
  std::optional<std::string> tag;
  std::string body;
  auto flush = [&] {
    if (tag) entries.emplace_back(*tag, plain(body));
    tag.reset();
    body.clear();
  };
  const std::vector<std::string> page = lines(sourceFile(kManPage));
  for (std::size_t i = 0; i < page.size(); ++i) {
    const std::string& line = page[i];
    if (line.rfind(".SH ", 0) == 0) {
      flush();
      in = line == ".SH " + section;
    } else if (in && (line == ".TP" || line == ".PP")) {
      flush();
      if (line == ".TP" && i + 1 < page.size()) tag = plain(page[++i]);
    } else if (in && tag) {
      body += line + "\n";
    }
  }
  flush();
  return entries;
}

TEST(ManPage, ListsEveryFlagOfTheProgramWithItsDefault) {
  const std::vector<Flag> flags = programFlags();
  ASSERT_GE(flags.size(), 9u) << "no flags read from the usage text:\n" << usageText();

  std::map<std::string, std::string> documented;  // name -> body
  std::vector<std::string> order;
  for (const auto& [tag, body] : manEntries("OPTIONS")) {
    const std::string name = leadingFlag(tag, "--");
    if (name.empty()) continue;  // "-h, --help"
    documented[name] = body;
    order.push_back(name);
  }

  std::vector<std::string> want;
  for (const Flag& f : flags) {
    want.push_back(f.name);
    auto it = documented.find(f.name);
    if (it == documented.end()) {
      ADD_FAILURE() << "flag --" << f.name
                    << " is defined by the program (inspector -h) but has no "
                    << "entry in " << kManPage << ": add \".TP\" and \"\\fB\\-\\-" << f.name
                    << "\\fR ...\" under .SH OPTIONS, in alphabetical order, with its default";
      continue;
    }
    const std::string def = f.def.empty() ? "Default:" : "Default: " + f.def;
    EXPECT_NE(it->second.find(def), std::string::npos)
        << "the entry for --" << f.name << " in " << kManPage << " does not say \"" << def
        << "\" (the usage text says " << (f.def.empty() ? "no default" : "default " + f.def)
        << "):\n"
        << it->second;
  }
  for (const std::string& name : order) {
    bool defined = false;
    for (const Flag& f : flags) defined = defined || f.name == name;
    EXPECT_TRUE(defined) << kManPage << " documents --" << name
                         << ", which the program does not define (inspector -h): remove its entry";
  }
  if (std::set<std::string>(order.begin(), order.end()) !=
      std::set<std::string>(want.begin(), want.end())) {
    return;  // reported above, flag by flag
  }
  EXPECT_EQ(order, want) << "the flags under OPTIONS in " << kManPage
                         << " should follow the usage text's order, which is alphabetical";
}

// The README's usage block is the program's usage text, word for word.
TEST(Readme, ShowsTheUsageTextOfTheProgram) {
  const std::string readme = sourceFile(kReadme);
  const std::string start = "```\nUsage: velmo inspect [flags]\n";
  const std::size_t at = readme.find(start);
  ASSERT_NE(at, std::string::npos) << kReadme << " has no usage block opening with " << start;
  const std::size_t end = readme.find("```\n", at + 4);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(readme.substr(at + 4, end - at - 4), usageText())
      << "the usage block in " << kReadme
      << " differs from `inspector -h`: replace it with what the program prints";
}

// The example inventory loads, and shows each kind of node line.
TEST(ExampleInventory, LoadsWithEveryKindOfLogin) {
  auto nodes = inspector::LoadNodes((testsupport::SourceRoot() / kExample).string());
  ASSERT_TRUE(nodes.OK()) << kExample << ": " << nodes.error().message;
  std::set<std::string> envs, kinds;
  for (const inspector::Node& n : nodes.value()) {
    envs.insert(n.Environment);
    if (n.IsNameserver()) kinds.insert("nameserver");
    if (!n.SSHKey.empty()) kinds.insert("key login");
    if (n.SSHKey.empty() && !n.Password.empty()) kinds.insert("password login");
    if (n.SSHKey.empty() && n.Password.empty()) kinds.insert("login by ~/.ssh/config or agent");
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"nameserver", "key login", "password login",
                                          "login by ~/.ssh/config or agent"}))
      << kExample;
  EXPECT_GE(envs.size(), 2u) << kExample;
  EXPECT_NE(sourceFile(kExample).find("~/.ssh/config"), std::string::npos) << kExample;
}

// ---- the check catalogue ----

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "pass critical, fail high" from the catalogue.
std::string outcomesText(const checks::CheckInfo& info) {
  std::vector<std::string> parts;
  for (const checks::CheckOutcome& o : info.outcomes) {
    parts.push_back(fmt::format("{} {}", o.status, lower(inspector::String(o.severity))));
  }
  return fmt::to_string(fmt::join(parts, ", "));
}

TEST(ManPage, ListsEveryCheckWithItsSeverities) {
  std::vector<std::string> ids;
  std::map<std::string, std::string> bodies;
  for (const auto& [tag, body] : manEntries("CHECKS")) {
    ids.push_back(tag);
    bodies[tag] = body;
  }
  std::vector<std::string> want;
  std::vector<checks::CheckInfo> all = checks::RQLiteCatalogue();
  all.insert(all.end(), checks::NodeCatalogue().begin(), checks::NodeCatalogue().end());
  for (const checks::CheckInfo& info : all) {
    want.push_back(std::string(info.id));
    std::set<std::string> sevs;
    for (const checks::CheckOutcome& o : info.outcomes)
      sevs.insert(lower(inspector::String(o.severity)));
    std::set<std::string> named;
    const std::string body = bodies[std::string(info.id)];
    const std::string head = body.substr(0, body.find(')'));
    for (const char* s : {"low", "medium", "high", "critical"}) {
      if (head.find(s) != std::string::npos) named.insert(s);
    }
    EXPECT_EQ(named, sevs) << "the entry for " << info.id << " under .SH CHECKS in " << kManPage
                           << " should open with its severities in parentheses ("
                           << outcomesText(info) << "):\n"
                           << body;
  }
  EXPECT_EQ(ids, want) << "the checks under .SH CHECKS in " << kManPage
                       << " should be the program's catalogue, in its order";
}

struct Row {
  std::string section;
  std::vector<std::string> cells;
};

// The rows of the tables of docs/report.md whose first cell starts with
// `prefix`, with the "### " or "## " heading they stand under.
std::vector<Row> reportRows(const std::string& prefix) {
  std::vector<Row> rows;
  std::string section;
  for (const std::string& line : lines(sourceFile(kReport))) {
    if (line.rfind("#", 0) == 0) section = line.substr(line.find(' ') + 1);
    if (line.rfind("| " + prefix, 0) != 0) continue;
    Row row{section, {}};
    std::size_t pos = 1;
    for (std::size_t bar; (bar = line.find(" |", pos)) != std::string::npos; pos = bar + 2) {
      row.cells.push_back(line.substr(pos + 1, bar - pos - 1));
    }
    for (std::string& c : row.cells) {
      if (c.size() >= 2 && c.front() == '`' && c.back() == '`') c = c.substr(1, c.size() - 2);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(ReportReference, CatalogueMatchesTheProgramsChecks) {
  const std::vector<Row> rows = reportRows("`rqlite.");
  const std::vector<checks::CheckInfo>& catalogue = checks::RQLiteCatalogue();
  std::vector<std::string> ids, want;
  for (const Row& r : rows) ids.push_back(r.cells.at(0));
  for (const checks::CheckInfo& info : catalogue) want.push_back(std::string(info.id));
  ASSERT_EQ(ids, want) << "the check tables of " << kReport
                       << " should list the program's catalogue, in its order";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const checks::CheckInfo& info = catalogue[i];
    ASSERT_EQ(rows[i].cells.size(), 4u) << rows[i].cells.at(0);
    EXPECT_EQ(rows[i].cells[1], info.name) << "name of " << info.id << " in " << kReport;
    EXPECT_EQ(rows[i].cells[2], outcomesText(info))
        << "outcomes of " << info.id << " in " << kReport;
    EXPECT_EQ(rows[i].section, info.per_node ? "Per node" : "Across nodes")
        << info.id << " stands under the wrong heading in " << kReport;
  }
}

TEST(ReportReference, WholeNodeCatalogueMatchesTheProgramsChecks) {
  const std::vector<checks::CheckInfo>& catalogue = checks::NodeCatalogue();
  std::vector<Row> rows;
  for (const Row& r : reportRows("`")) {
    if (r.section == "Under `--all-checks`") rows.push_back(r);
  }
  std::vector<std::string> ids, want;
  for (const Row& r : rows) ids.push_back(r.cells.at(0));
  for (const checks::CheckInfo& info : catalogue) want.push_back(std::string(info.id));
  ASSERT_EQ(ids, want) << "the --all-checks table of " << kReport
                       << " should list the program's catalogue, in its order";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].cells.size(), 4u) << rows[i].cells.at(0);
    EXPECT_EQ(rows[i].cells[1], catalogue[i].name) << "name of " << catalogue[i].id;
    EXPECT_EQ(rows[i].cells[2], outcomesText(catalogue[i])) << "outcomes of " << catalogue[i].id;
  }
}

// The levels table of the expectations file: every key the file takes,
// with its default, unit and meaning.
TEST(ReportReference, ListsEveryLevelOfTheExpectationsFile) {
  const std::vector<Row> rows = reportRows("`thresholds.");
  std::vector<std::vector<std::string>> got, want;
  for (const Row& r : rows) got.push_back(r.cells);
  for (const expect::LevelInfo& l : expect::Levels()) {
    want.push_back({fmt::format("thresholds.\"{}\".{}", l.check, l.key), l.default_value,
                    std::string(l.unit), std::string(l.meaning)});
  }
  EXPECT_EQ(got, want) << "the levels table of " << kReport << " should list expect::Levels()";
  for (const Row& r : rows) EXPECT_EQ(r.section, "The expectations file") << r.cells.at(0);
}

TEST(ReportReference, SeveritiesAndStatuses) {
  const std::vector<Row> sev = reportRows("");
  std::vector<std::string> numbers, names;
  for (const Row& r : sev) {
    if (r.section != "The JSON document" || r.cells.size() != 3) continue;
    if (r.cells[0].size() == 1 && std::isdigit(static_cast<unsigned char>(r.cells[0][0]))) {
      numbers.push_back(r.cells[0]);
      names.push_back(r.cells[1]);
    }
  }
  ASSERT_EQ(numbers, (std::vector<std::string>{"0", "1", "2", "3"})) << kReport;
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(names[static_cast<std::size_t>(n)],
              inspector::String(static_cast<inspector::Severity>(n)));
  }
  std::set<std::string> statuses;
  for (const Row& r : reportRows("`")) {
    if (r.cells.size() == 3 && r.cells[0].find('.') == std::string::npos &&
        r.cells[0].find("summary") == std::string::npos && r.cells[0] != "checks") {
      statuses.insert(r.cells[0]);
      EXPECT_EQ(r.cells[2], r.cells[0] == inspector::StatusFail ? "1" : "0") << r.cells[0];
    }
  }
  EXPECT_EQ(statuses, (std::set<std::string>{"pass", "fail", "warn", "skip"})) << kReport;
}

// ---- a real run ----

class ReportOfARealRun : public testing::Test {
 protected:
  void SetUp() override { cluster_ = sim::NewCluster("healthy"); }

  sim::ToolRun run(std::vector<std::string> extra, int want_exit) {
    std::vector<std::string> args = {"--config", cluster_->InventoryPath(), "--env", "devnet"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = cluster_->RunTool(args);
    EXPECT_TRUE(r.OK()) << r.error().message;
    if (!r.OK()) return {};
    EXPECT_EQ(r.value().exit_code, want_exit) << r.value().out << r.value().err;
    return r.value();
  }

  // The report's own command for stripping the headline, run over `out`.
  ordered_json filtered(const std::string& out) {
    std::string command;
    const std::string lead = "inspector --env devnet --format json | ";
    for (const std::string& line : lines(sourceFile(kReport))) {
      if (line.rfind(lead, 0) == 0) command = line.substr(lead.size());
    }
    EXPECT_FALSE(command.empty()) << kReport << " shows no line starting \"" << lead << "\"";
    const std::string file = cluster_->Root() + "/report.out";
    std::ofstream(file, std::ios::binary) << out;
    platform::ProcessResult r =
        testsupport::Processes().Run({"sh", "-c", command + " < '" + file + "'"}, {},
                                     platform::Deadline::After(std::chrono::seconds(30)));
    EXPECT_EQ(r.error, "") << r.err;
    ordered_json doc = ordered_json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "the filter of " << kReport << " left:\n" << r.out;
    return doc;
  }

  std::unique_ptr<sim::Cluster> cluster_;
};

std::string typeWord(const ordered_json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_null()) return "null";
  if (v.is_string()) return "string";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number_float()) return "number";
  return "other";
}

TEST_F(ReportOfARealRun, JsonMembersAndChecksAreDocumented) {
  sim::ToolRun plain_run = run({"--format", "json"}, 0);
  const std::string headline = "Inspecting 3 devnet nodes...\n\n";
  EXPECT_EQ(plain_run.out.rfind(headline, 0), 0u) << plain_run.out;
  EXPECT_NE(sourceFile(kReport).find("```\n" + headline + "```\n"), std::string::npos)
      << kReport << " should show the headline of a run as the program prints it";

  ordered_json doc = filtered(plain_run.out);
  ordered_json verbose = filtered(run({"--format", "json", "--verbose"}, 0).out);
  EXPECT_EQ(verbose["checks"].size(), doc["checks"].size()) << "the filter fails with --verbose";
  ASSERT_TRUE(doc["checks"].is_array());

  // Member paths and their types, in the order the run writes them.
  std::vector<std::string> seen;
  std::map<std::string, std::set<std::string>> types;
  auto note = [&](const std::string& path, const ordered_json& v) {
    if (!types.count(path)) seen.push_back(path);
    types[path].insert(typeWord(v));
  };
  for (const auto& [key, value] : doc.items()) {
    note(key, value);
    if (value.is_object()) {
      for (const auto& [k, v] : value.items()) note(key + "." + k, v);
    }
  }
  for (const ordered_json& c : doc["checks"]) {
    for (const auto& [k, v] : c.items()) note("checks[]." + k, v);
  }
  note("checks",
       run({"--format", "json", "--subsystem", "olric"}, 0).out.find("\"checks\": null") !=
               std::string::npos
           ? ordered_json(nullptr)
           : ordered_json::array());

  std::vector<std::string> documented;
  for (const Row& r : reportRows("`")) {
    const std::string& path = r.cells.at(0);
    if (path != "summary" && path != "checks" && path.rfind("summary.", 0) != 0 &&
        path.rfind("checks[].", 0) != 0) {
      continue;
    }
    documented.push_back(path);
    for (const std::string& t : types[path]) {
      const std::string& want = r.cells.at(1);
      const bool ok = want.find(t) != std::string::npos || (t == "integer" && want == "number");
      EXPECT_TRUE(ok) << "the run wrote " << path << " as " << t << ", " << kReport << " says "
                      << want;
    }
  }
  EXPECT_EQ(documented, seen) << "the members table of " << kReport
                              << " should list what a run writes, in its order";

  // Every result of the run is in the catalogue tables with its outcome.
  std::map<std::string, Row> by_id;
  for (const Row& r : reportRows("`rqlite.")) by_id.emplace(r.cells.at(0), r);
  for (const ordered_json& c : doc["checks"]) {
    const std::string id = c["id"];
    ASSERT_TRUE(by_id.count(id)) << id << " from a real run is not in " << kReport;
    const Row& row = by_id.at(id);
    EXPECT_EQ(row.cells.at(1), c["name"].get<std::string>()) << id;
    const std::string outcome = fmt::format(
        "{} {}", c["status"].get<std::string>(),
        lower(inspector::String(static_cast<inspector::Severity>(c["severity"].get<int>()))));
    EXPECT_NE(row.cells.at(2).find(outcome), std::string::npos)
        << id << " came out " << outcome << ", not among " << row.cells.at(2) << " in " << kReport;
    EXPECT_EQ(row.section == "Per node", c.contains("node")) << id;
  }
}

}  // namespace
