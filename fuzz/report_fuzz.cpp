// Both reports over arbitrary results (strings with any bytes, any status,
// severity and duration). What must hold for the table: valid UTF-8 with no
// rune a terminal acts on except the report's own line feeds, and exactly
// the lines the layout prescribes, so no text can forge a line. For the
// JSON report: no raw control (DEL aside), C1 or bidi character, and it parses back to
// the same strings (bytes that are not UTF-8 read back as U+FFFD) and counts.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "pkg/inspector/report/report.h"
#include "pkg/platform/terminal_text.h"

namespace {

using inspector::CheckResult;
using inspector::Results;

std::string status(FuzzedDataProvider& in) {
  static const char* const kKnown[] = {"pass", "fail", "warn", "skip"};
  const unsigned pick = in.ConsumeIntegralInRange<unsigned>(0, 4);
  return pick < 4 ? kKnown[pick] : in.ConsumeRandomLengthString(16);
}

Results results(FuzzedDataProvider& in) {
  Results r;
  r.Duration = std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>());
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    CheckResult c;
    c.ID = in.ConsumeRandomLengthString(32);
    c.Name = in.ConsumeRandomLengthString(64);
    c.Subsystem = in.ConsumeRandomLengthString(16);
    c.Severity = static_cast<inspector::Severity>(in.ConsumeIntegral<int>());
    c.Status = status(in);
    c.Message = in.ConsumeRandomLengthString(128);
    c.Node = in.ConsumeRandomLengthString(32);
    r.Checks.push_back(std::move(c));
  }
  return r;
}

void checkTable(const Results& r) {
  std::ostringstream out;
  inspector::PrintTable(r, out);
  const std::string table = out.str();

  FUZZ_CHECK(fuzz::ValidUTF8(table));
  fuzz::ForEachRune(table,
                    [](char32_t c) { FUZZ_CHECK(c == '\n' || !platform::IsTerminalControl(c)); });

  // One line when empty; else per group a blank, a header and a rule, per
  // result one line and one more for a message, then a blank, a rule and the summary.
  std::size_t want = 1;
  if (!r.Checks.empty()) {
    std::set<std::string> groups;
    want = 3;
    for (const CheckResult& c : r.Checks) {
      groups.insert(c.Subsystem);
      want += c.Message.empty() ? 1 : 2;
    }
    want += 3 * groups.size();
  }
  FUZZ_CHECK(static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')) == want);
  FUZZ_CHECK(table.back() == '\n');
}

void checkJSON(const Results& r) {
  std::ostringstream out;
  inspector::PrintJSON(r, out);
  const std::string text = out.str();

  // DEL stays raw in the document (terminals ignore it; readers expect it).
  FUZZ_CHECK(fuzz::ValidUTF8(text));
  fuzz::ForEachRune(text, [](char32_t c) {
    FUZZ_CHECK(c == '\n' || c == 0x7F || !platform::IsTerminalControl(c));
  });

  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded());
  const nlohmann::json& s = doc.at("summary");
  const inspector::Summary sum = r.Summary();
  FUZZ_CHECK(s.at("passed") == sum.passed && s.at("failed") == sum.failed &&
             s.at("warned") == sum.warned && s.at("skipped") == sum.skipped);
  FUZZ_CHECK(s.at("total") == r.Checks.size());
  if (r.Checks.empty()) {
    FUZZ_CHECK(doc.at("checks").is_null());
    return;
  }
  const nlohmann::json& checks = doc.at("checks");
  FUZZ_CHECK(checks.size() == r.Checks.size());
  for (std::size_t i = 0; i < r.Checks.size(); ++i) {
    const CheckResult& c = r.Checks[i];
    const nlohmann::json& j = checks[i];
    FUZZ_CHECK(j.at("id") == fuzz::Repaired(c.ID));
    FUZZ_CHECK(j.at("name") == fuzz::Repaired(c.Name));
    FUZZ_CHECK(j.at("subsystem") == fuzz::Repaired(c.Subsystem));
    FUZZ_CHECK(j.at("severity") == static_cast<int>(c.Severity));
    FUZZ_CHECK(j.at("status") == fuzz::Repaired(c.Status));
    FUZZ_CHECK(j.at("message") == fuzz::Repaired(c.Message));
    FUZZ_CHECK(c.Node.empty() ? !j.contains("node") : j.at("node") == fuzz::Repaired(c.Node));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Results r = results(in);
  checkTable(r);
  checkJSON(r);
  return 0;
}
