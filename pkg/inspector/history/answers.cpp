/*
 * Turns the recorded answers of nodes into a JSON list and reads such a list back into the same
 * structures. AnswersJSON writes one object per node with its calls inside; AnswersOf walks the
 * same members in turn, checking type, range and length as it goes. Both sides share the word
 * tables and transport names, so a member or word changed on one side must change on the other.
 * While reading, an AnswerReader keeps the first fault and hands back placeholder values, so its
 * fault has to be tested before what was read is used or stored. One fault refuses the whole list.
 */
#include "pkg/inspector/history/answers.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/inspector/collector/records.h"
#include "pkg/platform/process.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"

namespace history {
namespace {

using answer_json = nlohmann::ordered_json;

// The longest role, user or host a record may give: an inventory line's.
constexpr std::size_t kMaxNodeField = inspector::kMaxInventoryLine;
// The longest error text: the runner's are short, and none holds more than
// the standard error it may quote.
constexpr std::size_t kMaxErrorText = platform::kMaxErrorBytes;
// The largest probe limit read: a --timeout of some thirty years.
constexpr std::int64_t kMaxProbeLimitSeconds = std::int64_t{1} << 30;

// The words of the transport member, used for writing and for comparing; once one is changed,
// lists written with the old word no longer read.
constexpr std::string_view kOneCall = "one call";
constexpr std::string_view kCallPerProbe = "call per probe";

// Pairs an enum value with its word. callJSON looks a row up by value and AnswerReader::word by
// name, so both columns must be free of duplicates.
struct EndName {
  platform::ProcessEnd end;
  std::string_view name;
};
constexpr EndName kEndNames[] = {
    {platform::ProcessEnd::kExited, "exited"},
    {platform::ProcessEnd::kSignaled, "signalled"},
    {platform::ProcessEnd::kNotStarted, "not started"},
    {platform::ProcessEnd::kStartFailed, "start failed"},
    {platform::ProcessEnd::kFailed, "runner failed"},
};

// The same pairing for the reason an answer was cut short; the member must be called name, as the
// word template reads row.name.
struct CutName {
  inspector::AnswerCut cut;
  std::string_view name;
};
constexpr CutName kCutNames[] = {
    {inspector::AnswerCut::kNone, "none"},
    {inspector::AnswerCut::kDeadline, "deadline"},
    {inspector::AnswerCut::kOutputBound, "output bound"},
    {inspector::AnswerCut::kInterrupted, "interrupted"},
    {inspector::AnswerCut::kNoCommand, "no command"},
};

// Text as a JSON string, or {"hex": ...} when it is not UTF-8.
answer_json bytesJSON(std::string_view text) {
  // The JSON library's dump throws on a string that is not valid UTF-8 under its default settings,
  // and command output can hold arbitrary bytes, hence the hex form for the rest.
  if (platform::ValidUTF8(text)) return std::string(text);
  std::string hex;
  hex.reserve(text.size() * 2);
  // The cast keeps a byte such as 0xff at 255; as a signed char it would be -1.
  for (const char c : text) platform::AppendHex(hex, static_cast<unsigned char>(c), 2);
  answer_json o = answer_json::object();
  o["hex"] = std::move(hex);
  return o;
}

// Undoes the hex form of bytesJSON: "0aff" gives the bytes 10 and 255. An odd length, an
// upper-case digit or another character gives nullopt, while an empty text gives an empty string.
std::optional<std::string> unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Writes each member even when it holds its default, because the reader treats an absent one as a
// fault.
answer_json callJSON(const std::string& probe, const inspector::SSHResult& r) {
  answer_json c = answer_json::object();
  c["probe"] = probe;
  c["stdout"] = bytesJSON(r.Stdout);
  c["stderr"] = bytesJSON(r.Stderr);
  c["exit_code"] = r.ExitCode;
  // Stays as it is when kEndNames has no row for the value, so a new ProcessEnd value needs a row
  // to be told apart; cut below works the same way with "none".
  std::string_view end = "exited";
  for (const EndName& e : kEndNames) {
    if (e.end == r.End) end = e.name;
  }
  c["end"] = end;
  // Null stands for no error and is kept apart from an error with an empty message, which reads
  // back as an error.
  c["error"] = r.Err ? bytesJSON(r.Err->message) : answer_json(nullptr);
  c["deadline_exceeded"] = r.DeadlineExceeded;
  c["output_exceeded"] = r.OutputExceeded;
  c["interrupted"] = r.Interrupted;
  std::string_view cut = "none";
  for (const CutName& n : kCutNames) {
    if (n.cut == r.Cut) cut = n.name;
  }
  c["cut"] = cut;
  c["not_run"] = r.NotRun;
  return c;
}

// Reads the members of one node's answers, keeping the first fault.
class AnswerReader {
 public:
  const std::string& fault() const { return fault_; }

  // The pointer leads into obj and holds as long as obj is alive and unchanged. Null comes back
  // only after a fault is noted.
  const answer_json* member(const answer_json& obj, const char* key, const std::string& at) {
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    note(at + "." + key, "is missing");
    return nullptr;
  }

  // The bound counts bytes, not characters. A text over it is still returned, with the fault
  // noted.
  std::string text(const answer_json& obj, const char* key, const std::string& at,
                   std::size_t bound) {
    const answer_json* v = member(obj, key, at);
    if (v == nullptr) return "";
    if (!v->is_string()) {
      note(at + "." + key, "is not a string");
      return "";
    }
    std::string s = v->get<std::string>();
    if (s.size() > bound) note(at + "." + key, "is too long");
    return s;
  }

  // A JSON string or {"hex": ...}, at most `bound` bytes once decoded.
  std::string bytes(const answer_json& v, const std::string& path, std::size_t bound) {
    std::string out;
    if (v.is_string()) {
      out = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.contains("hex") && v["hex"].is_string()) {
      const std::string& hex = v["hex"].get_ref<const std::string&>();
      // Measured before decoding, so an oversized text costs no second buffer: with a bound of 1
      // MiB, up to 2097152 digits pass.
      if (hex.size() > 2 * bound) {
        note(path, fmt::format("is longer than {}", sizeText(bound)));
        return "";
      }
      std::optional<std::string> raw = unhex(hex);
      if (!raw) {
        note(path, "is not lower-case hex digits in pairs");
        return "";
      }
      out = std::move(*raw);
    } else {
      note(path, "is not a string nor {\"hex\": ...}");
      return "";
    }
    if (out.size() > bound) note(path, fmt::format("is longer than {}", sizeText(bound)));
    return out;
  }

  // Gives 0 on a fault, even where 0 lies outside lo to hi.
  std::int64_t integer(const answer_json& obj, const char* key, const std::string& at,
                       std::int64_t lo, std::int64_t hi) {
    const answer_json* v = member(obj, key, at);
    if (v == nullptr) return 0;
    // The unsigned test must come before the signed reads: 18446744073709551615 would convert to
    // -1, which the range of exit_code admits. A number with a fraction part, even 3.0, is not an
    // integer here.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() &&
         v->get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ||
        v->get<std::int64_t>() < lo || v->get<std::int64_t>() > hi) {
      note(at + "." + key, fmt::format("is not an integer from {} to {}", lo, hi));
      return 0;
    }
    return v->get<std::int64_t>();
  }

  bool boolean(const answer_json& obj, const char* key, const std::string& at) {
    const answer_json* v = member(obj, key, at);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      note(at + "." + key, "is not true or false");
      return false;
    }
    return v->get<bool>();
  }

  // One of `names`' words.
  template <typename Row, std::size_t N>
  auto word(const answer_json& obj, const char* key, const std::string& at, const Row (&names)[N]) {
    const std::string s = text(obj, key, at, 64);
    for (const Row& row : names) {
      if (row.name == s) return row;
    }
    // An empty word matches no row, so it is a fault as well. The first row is returned as a
    // placeholder, since a row has to be returned.
    if (fault_.empty()) note(at + "." + key, "is not a known word");
    return names[0];
  }

  // A user, host or role: no control characters, as the inventory has them.
  std::string field(const answer_json& obj, const char* key, const std::string& at, bool nonempty) {
    std::string s = text(obj, key, at, kMaxNodeField);
    // The unsigned cast lets the bytes of non-ASCII UTF-8 through; as signed chars they would be
    // negative and count as below 0x20.
    for (const char c : s) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        note(at + "." + key, "holds a control character");
        break;
      }
    }
    if (nonempty && s.empty() && fault_.empty()) note(at + "." + key, "is empty");
    return s;
  }

  // Later faults are dropped, so the order in which AnswersOf reads the members decides which one
  // is reported, as in "answers[0].calls[1].stdout is missing".
  void note(const std::string& path, std::string_view problem) {
    if (fault_.empty()) fault_ = fmt::format("{} {}", path, problem);
  }

 private:
  // Rounds down to a whole unit: 65536 bytes read "64 KiB", but 1.5 MiB would read "1 MiB", so
  // bounds should be whole units for the message to be exact.
  static std::string sizeText(std::size_t bytes) {
    if (bytes >= (std::size_t{1} << 20)) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} KiB", bytes >> 10);
  }

  std::string fault_;
};

bool tokenDigits(std::string_view token) {
  if (token.size() != 32) return false;
  for (const char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The number of probes a node may have: every probe of the table once.
constexpr std::size_t kMaxCalls = 6;

}  // namespace

// Keeps the order of the nodes and of their calls. User, host and role are made valid UTF-8
// instead of going through bytesJSON, because the reader takes plain strings alone for them.
answer_json AnswersJSON(const std::vector<RecordedNode>& nodes) {
  answer_json list = answer_json::array();
  for (const RecordedNode& n : nodes) {
    answer_json o = answer_json::object();
    o["user"] = platform::ToValidUTF8(n.User);
    o["host"] = platform::ToValidUTF8(n.Host);
    o["role"] = platform::ToValidUTF8(n.Role);
    o["line"] = n.Line;
    o["login"] = n.KeyLogin ? "key" : "password";
    o["transport"] = n.Answers.OneCall ? kOneCall : kCallPerProbe;
    o["token"] = n.Answers.Token;
    o["probe_limit_seconds"] = n.Answers.ProbeLimit.count();
    answer_json calls = answer_json::array();
    for (std::size_t i = 0; i < n.Answers.Results.size(); ++i) {
      // Probes may be shorter than Results; a result without a name gets an empty one, which the
      // reader accepts.
      calls.push_back(
          callJSON(i < n.Probes.size() ? n.Probes[i] : std::string(), n.Answers.Results[i]));
    }
    o["calls"] = std::move(calls);
    list.push_back(std::move(o));
  }
  return list;
}

// Wrong shapes, such as a node that is no object, return at once because nothing below could be
// read from them; faults of single members go through the reader and are returned at the next
// test.
platform::Result<std::vector<RecordedNode>> AnswersOf(const answer_json& list) {
  if (!list.is_array()) return platform::Error{"answers is not a list"};
  std::vector<RecordedNode> out;
  out.reserve(list.size());
  AnswerReader in;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = fmt::format("answers[{}]", i);
    const answer_json& o = list[i];
    if (!o.is_object()) return platform::Error{at + " is not an object"};
    RecordedNode n;
    n.User = in.field(o, "user", at, true);
    n.Host = in.field(o, "host", at, true);
    // The user has a member of its own, so a host written as user@host would name one twice.
    if (n.Host.find('@') != std::string::npos) in.note(at + ".host", "holds an @");
    n.Role = in.field(o, "role", at, false);
    // The range of 0 to 2147483647 rules out a negative number that the cast would turn into a
    // huge one.
    n.Line = static_cast<std::size_t>(
        in.integer(o, "line", at, 0, std::numeric_limits<std::int32_t>::max()));
    const std::string login = in.text(o, "login", at, 16);
    if (in.fault().empty() && login != "key" && login != "password") {
      in.note(at + ".login", "is not key or password");
    }
    n.KeyLogin = login == "key";
    const std::string transport = in.text(o, "transport", at, 32);
    if (in.fault().empty() && transport != kOneCall && transport != kCallPerProbe) {
      in.note(at + ".transport", "is not \"one call\" or \"call per probe\"");
    }
    n.Answers.OneCall = transport == kOneCall;
    n.Answers.Token = in.text(o, "token", at, 32);
    n.Answers.ProbeLimit =
        std::chrono::seconds(in.integer(o, "probe_limit_seconds", at, 0, kMaxProbeLimitSeconds));
    const answer_json* calls = in.member(o, "calls", at);
    // Has to precede the use of calls, which is null when the member is missing; that case has
    // always noted a fault.
    if (!in.fault().empty()) return platform::Error{in.fault()};
    if (!calls->is_array()) return platform::Error{at + ".calls is not a list"};
    if (calls->size() > kMaxCalls) {
      return platform::Error{fmt::format("{}.calls has more than {} calls", at, kMaxCalls)};
    }
    // A token is required to be well formed only when one call brought results; otherwise a text
    // of up to 32 bytes passes, an empty one included.
    if (n.Answers.OneCall && !calls->empty() && !tokenDigits(n.Answers.Token)) {
      return platform::Error{at + ".token is not 32 lower-case hex digits"};
    }
    for (std::size_t j = 0; j < calls->size(); ++j) {
      const std::string cat = fmt::format("{}.calls[{}]", at, j);
      const answer_json& c = (*calls)[j];
      if (!c.is_object()) return platform::Error{cat + " is not an object"};
      // Probes and Results grow together, so the same index in both belongs to one call.
      n.Probes.push_back(in.text(c, "probe", cat, 64));
      inspector::SSHResult r;
      if (const answer_json* v = in.member(c, "stdout", cat)) {
        r.Stdout = in.bytes(*v, cat + ".stdout", platform::kMaxOutputBytes);
      }
      if (const answer_json* v = in.member(c, "stderr", cat)) {
        r.Stderr = in.bytes(*v, cat + ".stderr", platform::kMaxErrorBytes);
      }
      r.ExitCode = in.integer(c, "exit_code", cat, -1, 255);
      r.End = in.word(c, "end", cat, kEndNames).end;
      // A missing member is a fault, but null is the normal case and leaves Err unset.
      if (const answer_json* v = in.member(c, "error", cat); v != nullptr && !v->is_null()) {
        r.Err = platform::Error{in.bytes(*v, cat + ".error", kMaxErrorText)};
      }
      r.DeadlineExceeded = in.boolean(c, "deadline_exceeded", cat);
      r.OutputExceeded = in.boolean(c, "output_exceeded", cat);
      r.Interrupted = in.boolean(c, "interrupted", cat);
      r.Cut = in.word(c, "cut", cat, kCutNames).cut;
      r.NotRun = in.boolean(c, "not_run", cat);
      // Tested per call, so that a result with placeholder values is never stored and the reading
      // stops at the first bad call.
      if (!in.fault().empty()) return platform::Error{in.fault()};
      n.Answers.Results.push_back(std::move(r));
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace history
