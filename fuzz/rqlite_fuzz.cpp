// The RQLite probe's output split into sections and the three parsers, over
// arbitrary output. What must hold: no section holds the separator at a line
// end (where the output is cut) or white space at its ends; a node is
// responsive only with a status section; every decoded string is valid UTF-8
// (bad bytes replaced); a document decodes only if it nests at most 64
// containers; the readiness verdict follows its lines, and where an HTTP
// status line is present never says ready without curl's success.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/unicode.h"

namespace {

constexpr std::string_view kSeparator = inspector::kRQLiteSeparator;

// Deepest nesting of brackets outside strings; exact for valid JSON.
std::size_t maxDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

void checkSection(const std::string& raw) {
  FUZZ_CHECK(raw.find(std::string(kSeparator) + "\n") == std::string::npos);
  FUZZ_CHECK(platform::TrimSpace(raw) == raw);
}

void checkStatus(const inspector::RQLiteStatus& s) {
  for (const std::string* t :
       {&s.RaftState, &s.LeaderNodeID, &s.LeaderAddr, &s.NodeID, &s.LastContact, &s.DBSizeFriendly,
        &s.Uptime, &s.Version, &s.GoVersion}) {
    FUZZ_CHECK(fuzz::ValidUTF8(*t));
  }
}

void checkNodes(const inspector::RQLiteNodes& nodes) {
  for (const auto& [name, n] : nodes) {
    FUZZ_CHECK(name == n.Addr);
    FUZZ_CHECK(fuzz::ValidUTF8(name) && fuzz::ValidUTF8(n.Error));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The parsers on their own.
  if (const auto s = inspector::parseRQLiteStatus(text)) {
    checkStatus(*s);
    FUZZ_CHECK(maxDepth(text) <= 64);
  }
  // The debug variables only lend the heap figure; any text there leaves a status.
  FUZZ_CHECK(inspector::parseRQLiteStatus("{}", text).has_value());
  if (const auto nodes = inspector::parseRQLiteNodes(text)) {
    checkNodes(*nodes);
    FUZZ_CHECK(maxDepth(text) <= 64);
  }
  const inspector::RQLiteReadyz r = inspector::parseRQLiteReadyz(text);
  FUZZ_CHECK(r.RawBody == text);
  const auto hasLine = [&text](std::string_view start) {
    return text.starts_with(start) ||
           text.find("\n" + std::string(start)) != std::string_view::npos;
  };
  const bool exit_zero = hasLine("EXIT:0");
  if (hasLine("HTTP:")) {
    // The one call's answer with its HTTP status, which decides with curl's.
    FUZZ_CHECK(!r.Ready || exit_zero);
  } else {
    if (r.Node == "ready" && r.Leader == "ready" && r.Store == "ready") FUZZ_CHECK(r.Ready);
    if (exit_zero) FUZZ_CHECK(r.Ready);
  }

  // The whole probe output, as a successful and as a failed call.
  for (const std::int64_t exit_code : {0, 255}) {
    inspector::SSHResult run;
    run.Stdout = std::string(text);
    run.ExitCode = exit_code;
    const inspector::RQLiteData d = inspector::rqliteFromResult(run);
    for (const std::string* raw : {&d.StatusRaw, &d.NodesRaw, &d.DebugRaw}) checkSection(*raw);
    FUZZ_CHECK(!d.Responsive || !d.StatusRaw.empty());
    FUZZ_CHECK(!d.Status || d.Responsive);
    if (d.Status) checkStatus(*d.Status);
    if (d.Nodes) checkNodes(*d.Nodes);
    FUZZ_CHECK(d.ReadyzRaw.empty());
  }
  return 0;
}
