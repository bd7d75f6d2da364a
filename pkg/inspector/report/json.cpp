// The JSON report: a summary object, after an interrupted run the nodes the
// stop cut short, and the results in the order produced.
// The document is written by hand because its exact form matters to the
// programs that read it: two-space indent, "<", ">" and "&" escaped, invalid
// UTF-8 replaced, and the duration in the shortest round-trip decimal form.

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "pkg/inspector/report/report.h"
#include "pkg/inspector/report/write.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/terminal_text.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

void appendEscapedByte(std::string& buf, unsigned char c) {
  switch (c) {
    case '"':
      buf += "\\\"";
      return;
    case '\\':
      buf += "\\\\";
      return;
    case '\b':
      buf += "\\b";
      return;
    case '\f':
      buf += "\\f";
      return;
    case '\n':
      buf += "\\n";
      return;
    case '\r':
      buf += "\\r";
      return;
    case '\t':
      buf += "\\t";
      return;
    case '<':
    case '>':
    case '&':
      fmt::format_to(std::back_inserter(buf), "\\u{:04x}", c);
      return;
    default:
      break;
  }
  if (c < 0x20) {
    fmt::format_to(std::back_inserter(buf), "\\u{:04x}", c);
  } else {
    buf += static_cast<char>(c);
  }
}

// A JSON string literal of `text`. Multi-byte sequences pass through except
// U+2028 and U+2029, which some JavaScript parsers take for line ends, and
// the C1 controls and bidirectional overrides a terminal would act on when
// the document is shown raw; every byte that does not start a valid UTF-8
// sequence becomes \ufffd.
void appendString(std::string& buf, std::string_view text) {
  buf += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendEscapedByte(buf, c);
      ++i;
      continue;
    }
    const platform::DecodedRune d = platform::DecodeRune(text.substr(i));
    if (d.rune == platform::kRuneError && d.width == 1) {
      buf += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029 || platform::IsTerminalControl(d.rune)) {
      fmt::format_to(std::back_inserter(buf), "\\u{:04x}", static_cast<unsigned>(d.rune));
    } else {
      buf.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  buf += '"';
}

// Drops leading zeros of the exponent that std::to_chars writes ("5e-07"
// becomes "5e-7"); the exponent's sign stays.
std::string trimExponent(std::string_view sci) {
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);
  std::string out(sci.substr(0, e + 2));  // mantissa, 'e' and sign
  std::string_view digits = sci.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
  return out;
}

// The shortest decimal that reads back as `v`: plain notation for 0 and for
// magnitudes in [1e-6, 1e21), exponent notation otherwise.
std::string formatNumber(double v) {
  std::array<char, 64> buf{};
  const double mag = std::fabs(v);
  const bool plain = mag == 0 || (mag >= 1e-6 && mag < 1e21);
  const auto fmtKind = plain ? std::chars_format::fixed : std::chars_format::scientific;
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmtKind);
  if (res.ec != std::errc()) return "0";
  const std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  return plain ? std::string(text) : trimExponent(text);
}

void appendMember(std::string& buf, std::string_view indent, std::string_view key) {
  buf += indent;
  appendString(buf, key);
  buf += ": ";
}

void appendSummary(std::string& buf, const Results& results) {
  const Summary s = results.Summary();
  constexpr std::string_view in = "    ";
  buf += "  \"summary\": {\n";
  fmt::format_to(std::back_inserter(buf), "{}\"passed\": {},\n", in, s.passed);
  fmt::format_to(std::back_inserter(buf), "{}\"failed\": {},\n", in, s.failed);
  fmt::format_to(std::back_inserter(buf), "{}\"warned\": {},\n", in, s.warned);
  fmt::format_to(std::back_inserter(buf), "{}\"skipped\": {},\n", in, s.skipped);
  fmt::format_to(std::back_inserter(buf), "{}\"total\": {},\n", in, results.Checks.size());
  fmt::format_to(std::back_inserter(buf), "{}\"duration_seconds\": {}\n", in,
                 formatNumber(platform::Seconds(results.Duration)));
  buf += "  }";
}

void appendCheck(std::string& buf, const CheckResult& r) {
  constexpr std::string_view in = "      ";
  buf += "    {\n";
  appendMember(buf, in, "id");
  appendString(buf, r.ID);
  buf += ",\n";
  appendMember(buf, in, "name");
  appendString(buf, r.Name);
  buf += ",\n";
  appendMember(buf, in, "subsystem");
  appendString(buf, r.Subsystem);
  buf += ",\n";
  appendMember(buf, in, "severity");
  fmt::format_to(std::back_inserter(buf), "{},\n", static_cast<int>(r.Severity));
  appendMember(buf, in, "status");
  appendString(buf, r.Status);
  buf += ",\n";
  appendMember(buf, in, "message");
  appendString(buf, r.Message);
  if (!r.Node.empty()) {
    buf += ",\n";
    appendMember(buf, in, "node");
    appendString(buf, r.Node);
  }
  buf += "\n    }";
}

std::string renderJSON(const Results& results, const ReportOptions& options) {
  std::string buf = "{\n";
  appendSummary(buf, results);
  buf += ",\n";
  if (options.interrupted) {
    buf += "  \"interrupted\": true,\n  \"interrupted_nodes\": [";
    for (std::size_t i = 0; i < options.interrupted_nodes.size(); ++i) {
      buf += i == 0 ? "\n    " : ",\n    ";
      appendString(buf, options.interrupted_nodes[i]);
    }
    buf += options.interrupted_nodes.empty() ? "],\n" : "\n  ],\n";
  }
  if (results.Checks.empty()) {
    buf += "  \"checks\": null\n";
  } else {
    // Results left out by the options leave an empty list, not null: the
    // checks ran.
    bool first = true;
    buf += "  \"checks\": [";
    for (const CheckResult& r : results.Checks) {
      if (!Listed(options, r.Status)) continue;
      buf += first ? "\n" : ",\n";
      first = false;
      appendCheck(buf, r);
    }
    buf += first ? "]\n" : "\n  ]\n";
  }
  if (!options.changes.empty()) {
    buf.pop_back();  // the checks' line end, to put the comma before it
    buf += ",\n  \"changes\": ";
    buf += options.changes;
    buf += "\n";
  }
  buf += "}\n";
  return buf;
}

}  // namespace

std::string JSONString(std::string_view text) {
  std::string buf;
  appendString(buf, text);
  return buf;
}

void PrintJSON(const Results& results, std::ostream& out, const ReportOptions& options) {
  writeReport(out, renderJSON(results, options));
}

}  // namespace inspector
