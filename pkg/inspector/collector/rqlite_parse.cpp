// Parsers for the three RQLite answers the probe turns into records: the
// status document, the member list and the readiness report. All of them are
// lenient: a missing member or one of an unexpected kind gives the zero value
// of its field. Only a text that is not one JSON object makes the status and
// member-list parsers return nothing.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxUint64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// Containers nested deeper than this make a document undecodable. An RQLite
// answer needs fewer than ten; the limit keeps the decoder's work and memory
// linear in the text, whatever a node sends.
constexpr std::size_t kMaxJSONDepth = 64;

// Builds the document as json::parse does, in the same single pass, but
// gives up at the first container past kMaxJSONDepth (or at a syntax error)
// before anything deeper is built.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  explicit BoundedDomParser(json& root) : Base(root, /*allow_exceptions=*/false) {}
  bool start_object(std::size_t len) {
    return ++depth_ <= kMaxJSONDepth && Base::start_object(len);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t len) { return ++depth_ <= kMaxJSONDepth && Base::start_array(len); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  std::size_t depth_ = 0;
};

// The text as the decoder is to read it, nullopt when it cannot be JSON.
// A NUL byte is no JSON anywhere, but the decoder takes it for the end of
// the text and would ignore whatever follows. Invalid UTF-8 is replaced, so
// that one stray byte inside a string does not make a good document
// unreadable; `repaired` then holds the text.
std::optional<std::string_view> decodableText(std::string_view raw, std::string& repaired) {
  if (raw.find('\0') != std::string_view::npos) return std::nullopt;
  if (platform::ValidUTF8(raw)) return raw;
  repaired = platform::ToValidUTF8(raw);
  return std::string_view(repaired);
}

// One JSON value with only white space after it, which must be an object or
// null (taken as an object without members), nested at most kMaxJSONDepth deep.
std::optional<json> decodeObject(std::string_view raw) {
  try {
    std::string repaired;
    const std::optional<std::string_view> text = decodableText(raw, repaired);
    if (!text) return std::nullopt;
    json doc;
    BoundedDomParser parser(doc);
    if (!json::sax_parse(*text, &parser)) return std::nullopt;
    if (doc.is_null()) return json::object();
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (const std::bad_alloc&) {
    throw;  // the run ends with an error line, not with a node's data lost
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The member `key` of `m`, or nullptr when `m` is no object or lacks it.
const json* member(const json& m, const std::string& key) {
  if (!m.is_object()) return nullptr;
  const auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

// The member `key` when it is itself an object.
const json* objectMember(const json& m, const std::string& key) {
  const json* v = member(m, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::string textMember(const json& m, const std::string& key) {
  const json* v = member(m, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Numbers are read as doubles whatever the decoder stored, so integers
// beyond 2^53 round exactly as a floating-point reader would round them.
std::optional<double> numberMember(const json& m, const std::string& key) {
  const json* v = member(m, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::uint64_t doubleToUint64(double d) {
  if (!(d > 0)) return 0;  // negative, zero, NaN
  if (d >= kTwoPow64) return kMaxUint64;
  return static_cast<std::uint64_t>(d);
}

std::int64_t doubleToInt64(double d) {
  if (d != d) return 0;
  if (d >= kTwoPow63) return kMaxInt64;
  if (d < -kTwoPow63) return kMinInt64;
  return static_cast<std::int64_t>(d);
}

// Unsigned decimal digits only; malformed text gives 0, too many gives the maximum.
std::uint64_t textToUint64(std::string_view s) {
  return platform::ParseUintSaturating(s).value_or(0);
}

// Optional sign and decimal digits; malformed gives 0, out of range the nearest limit.
std::int64_t textToInt64(std::string_view s) { return platform::ParseIntSaturating(s).value_or(0); }

std::int64_t numberToInt64(const json& m, const std::string& key) {
  const std::optional<double> d = numberMember(m, key);
  return d ? doubleToInt64(*d) : 0;
}

// Text first, then number.
std::int64_t signedTextOrNumber(const json& m, const std::string& key) {
  const json* v = member(m, key);
  if (v != nullptr && v->is_string()) return textToInt64(v->get_ref<const std::string&>());
  return numberToInt64(m, key);
}

// Lenient member readers: 0 / false when the member is missing or of
// another kind. Numbers saturate; texts count when they are decimal digits
// (uint64) or exactly "true" (bool).
std::uint64_t jsonUint64(const json& m, const std::string& key) {
  const json* v = member(m, key);
  if (v == nullptr) return 0;
  if (v->is_number()) return doubleToUint64(v->get<double>());
  if (v->is_string()) return textToUint64(v->get_ref<const std::string&>());
  return 0;
}

bool jsonBool(const json& m, const std::string& key) {
  const json* v = member(m, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_string() && v->get_ref<const std::string&>() == "true";
}

// Whether `key` holds a value jsonBool gives a meaning to: a boolean, or
// the text "true" or "false".
bool boolReported(const json& m, const std::string& key) {
  const json* v = member(m, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return true;
  if (!v->is_string()) return false;
  const std::string& text = v->get_ref<const std::string&>();
  return text == "true" || text == "false";
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds since the epoch of a time as the server writes it,
// "2025-09-15T10:20:31.482913046Z" or with an offset such as "+02:00".
std::optional<double> rfc3339Seconds(std::string_view t) {
  std::size_t pos = 0;
  const auto digits = [&](std::size_t n) -> std::optional<unsigned> {
    if (pos + n > t.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = t[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return v;
  };
  const auto expect = [&](char c) {
    if (pos >= t.size() || (t[pos] != c && !(c == 'T' && t[pos] == 't'))) return false;
    ++pos;
    return true;
  };
  const std::optional<unsigned> year = digits(4);
  if (!year || !expect('-')) return std::nullopt;
  const std::optional<unsigned> month = digits(2);
  if (!month || !expect('-')) return std::nullopt;
  const std::optional<unsigned> day = digits(2);
  if (!day || !expect('T')) return std::nullopt;
  const std::optional<unsigned> hour = digits(2);
  if (!hour || !expect(':')) return std::nullopt;
  const std::optional<unsigned> minute = digits(2);
  if (!minute || !expect(':')) return std::nullopt;
  const std::optional<unsigned> second = digits(2);
  if (!second || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  double fraction = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    double scale = 0.1;
    const std::size_t first = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      fraction += scale * (t[pos] - '0');
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    const std::int64_t sign = t[pos] == '-' ? -1 : 1;
    ++pos;
    const std::optional<unsigned> oh = digits(2);
    if (!oh || !expect(':')) return std::nullopt;
    const std::optional<unsigned> om = digits(2);
    if (!om) return std::nullopt;
    offset = sign * (static_cast<std::int64_t>(*oh) * 3600 + static_cast<std::int64_t>(*om) * 60);
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const std::int64_t secs = daysFromCivil(*year, *month, *day) * 86400 +
                            static_cast<std::int64_t>(*hour) * 3600 +
                            static_cast<std::int64_t>(*minute) * 60 + *second - offset;
  return static_cast<double>(secs) + fraction;
}

// node.current_time − node.start_time in whole seconds, when both are times.
std::optional<std::int64_t> secondsSinceStart(const json& node) {
  const std::optional<double> start = rfc3339Seconds(textMember(node, "start_time"));
  const std::optional<double> now = rfc3339Seconds(textMember(node, "current_time"));
  if (!start || !now) return std::nullopt;
  return static_cast<std::int64_t>(*now - *start);
}

void readRaft(const json& raft, RQLiteStatus& s) {
  s.RaftState = textMember(raft, "state");
  // Servers report the term as "term"; "current_term" is preferred when present.
  s.Term = member(raft, "current_term") != nullptr ? jsonUint64(raft, "current_term")
                                                   : jsonUint64(raft, "term");
  s.AppliedIndex = jsonUint64(raft, "applied_index");
  s.CommitIndex = jsonUint64(raft, "commit_index");
  s.FsmPending = jsonUint64(raft, "fsm_pending");
  s.LastContact = textMember(raft, "last_contact");
  s.LastLogIndex = jsonUint64(raft, "last_log_index");
  s.LastLogTerm = jsonUint64(raft, "last_log_term");
  s.LastSnapshot = jsonUint64(raft, "last_snapshot_index");
  s.Voter = jsonBool(raft, "voter");
  s.VoterReported = boolReported(raft, "voter");
  s.NumPeers = signedTextOrNumber(raft, "num_peers");
}

void readStore(const json& store, RQLiteStatus& s) {
  if (const json* raft = objectMember(store, "raft")) readRaft(*raft, s);
  if (const json* leader = objectMember(store, "leader")) {
    s.LeaderNodeID = textMember(*leader, "node_id");
    s.LeaderAddr = textMember(*leader, "addr");
  }
  s.NodeID = textMember(store, "node_id");
  s.DBAppliedIndex = jsonUint64(store, "db_applied_index");
  s.FsmIndex = jsonUint64(store, "fsm_index");
  s.SnapshotThreshold = jsonUint64(store, "snapshot_threshold");
  if (const json* sqlite = objectMember(store, "sqlite3")) {
    s.DBSize = static_cast<std::int64_t>(jsonUint64(*sqlite, "db_size"));
    s.DBSizeFriendly = textMember(*sqlite, "db_size_friendly");
  }
}

// Returns whether the runtime section carries the heap figure at all.
bool readRuntime(const json& runtime, RQLiteStatus& s) {
  s.Goroutines = numberToInt64(runtime, "num_goroutine");
  s.GoVersion = textMember(runtime, "version");
  const json* memory = objectMember(runtime, "memory");
  if (memory == nullptr || member(*memory, "heap_alloc") == nullptr) return false;
  s.HeapAlloc = jsonUint64(*memory, "heap_alloc");
  return true;
}

// The heap in bytes from the debug variables' Go memory statistics, 0 when
// the document or the member is missing.
std::uint64_t debugVarsHeapAlloc(std::string_view raw) {
  const std::optional<json> doc = decodeObject(raw);
  if (!doc) return 0;
  const json* memstats = objectMember(*doc, "memstats");
  return memstats != nullptr ? jsonUint64(*memstats, "HeapAlloc") : 0;
}

// Reads a member list in one pass, straight into its records, with
// decodeObject's rules and depth limit. No document is built: for a list of
// a million members one would cost several times the records. Each entry's
// fields are read as jsonBool, numberMember and textMember read them; a
// repeated name or field keeps its last value, as in a decoded document,
// and a member whose value is no object leaves no entry.
class MemberListReader {
 public:
  explicit MemberListReader(RQLiteNodes& nodes) : nodes_(nodes) {}

  bool null() { return depth_ == 0 || scalar(false, 0, {}); }  // a null list has no members
  bool boolean(bool v) { return scalar(v, 0, {}); }
  bool number_integer(json::number_integer_t v) {
    return scalar(false, static_cast<double>(v), {});
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar(false, static_cast<double>(v), {});
  }
  bool number_float(json::number_float_t v, const std::string& /*text*/) {
    return scalar(false, v, {});
  }
  bool string(std::string& v) { return scalar(v == "true", 0, v); }
  bool binary(json::binary_t& /*v*/) { return scalar(false, 0, {}); }

  bool start_object(std::size_t /*len*/) {
    if (!open()) return false;
    if (depth_ == 2) {
      entry_ = RQLiteNode{};
      in_entry_ = true;
      field_ = Field::kOther;
    }
    return true;
  }
  bool key(std::string& k) {
    if (depth_ == 1) name_ = k;
    if (depth_ == 2) field_ = fieldNamed(k);
    return true;
  }
  bool end_object() {
    if (depth_ == 2) {
      entry_.Addr = name_;
      nodes_.insert_or_assign(name_, std::move(entry_));
      in_entry_ = false;
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t /*len*/) {
    if (depth_ == 0 || !open()) return false;  // a list is an object
    if (depth_ == 2) nodes_.erase(name_);      // a member that is no object
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception&) {
    return false;
  }

 private:
  enum class Field { kReachable, kLeader, kVoter, kTime, kError, kOther };

  static Field fieldNamed(std::string_view k) {
    if (k == "reachable") return Field::kReachable;
    if (k == "leader") return Field::kLeader;
    if (k == "voter") return Field::kVoter;
    if (k == "time") return Field::kTime;
    if (k == "error") return Field::kError;
    return Field::kOther;
  }

  // One more container; one as an entry's field gives the field its zero value.
  bool open() {
    if (++depth_ > kMaxJSONDepth) return false;
    if (depth_ == 3 && in_entry_) setField(false, 0, {});
    return true;
  }

  // A value that is no container: the whole document (which is then no
  // object), a member's value (no entry), an entry's field, or a part of a
  // value that is skipped.
  bool scalar(bool flag, double number, std::string_view text) {
    if (depth_ == 0) return false;
    if (depth_ == 1) nodes_.erase(name_);
    if (depth_ == 2 && in_entry_) setField(flag, number, text);
    return true;
  }

  // The current field as the lenient readers take it: `flag` for the
  // booleans, `number` for the time, `text` for the error.
  void setField(bool flag, double number, std::string_view text) {
    switch (field_) {
      case Field::kReachable:
        entry_.Reachable = flag;
        break;
      case Field::kLeader:
        entry_.Leader = flag;
        break;
      case Field::kVoter:
        entry_.Voter = flag;
        break;
      case Field::kTime:
        entry_.Time = number;
        break;
      case Field::kError:
        entry_.Error = text;
        break;
      case Field::kOther:
        break;
    }
  }

  RQLiteNodes& nodes_;
  std::size_t depth_ = 0;  // containers open
  std::string name_;       // of the member last named in the list
  bool in_entry_ = false;  // an entry's object is open
  Field field_ = Field::kOther;
  RQLiteNode entry_;
};

}  // namespace

std::optional<RQLiteStatus> parseRQLiteStatus(std::string_view raw, std::string_view debugVarsRaw) {
  const std::optional<json> doc = decodeObject(raw);
  if (!doc) return std::nullopt;
  RQLiteStatus s;
  const json* store = objectMember(*doc, "store");
  if (store == nullptr) return s;
  readStore(*store, s);
  if (const json* node = objectMember(*doc, "node")) s.SecondsSinceStart = secondsSinceStart(*node);
  if (const json* http = objectMember(*doc, "http")) s.Uptime = textMember(*http, "uptime");
  if (const json* build = objectMember(*doc, "build")) s.Version = textMember(*build, "version");
  const json* runtime = objectMember(*doc, "runtime");
  const bool status_has_heap = runtime != nullptr && readRuntime(*runtime, s);
  // Servers put the heap only in the debug variables; a status that does
  // carry it decides.
  if (!status_has_heap && !debugVarsRaw.empty()) s.HeapAlloc = debugVarsHeapAlloc(debugVarsRaw);
  return s;
}

std::optional<RQLiteNodes> parseRQLiteNodes(std::string_view raw) {
  try {
    std::string repaired;
    const std::optional<std::string_view> text = decodableText(raw, repaired);
    if (!text) return std::nullopt;
    RQLiteNodes nodes;
    // Every entry opens an object, so the braces bound the entries: the
    // table is sized once instead of rehashed as it grows, which is a third
    // of its cost for a long list. The cap keeps a text of braces alone from
    // reserving more than half its own size.
    const auto braces = static_cast<std::size_t>(std::count(text->begin(), text->end(), '{'));
    nodes.reserve(std::min(braces, text->size() / 16));
    MemberListReader reader(nodes);
    if (!json::sax_parse(*text, &reader)) return std::nullopt;
    return nodes;
  } catch (const std::bad_alloc&) {
    throw;  // the run ends with an error line, not with a node's data lost
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RQLiteReadyz parseRQLiteReadyz(std::string_view raw) {
  struct Component {
    std::string_view name;
    std::string RQLiteReadyz::*field;
  };
  static constexpr Component kComponents[] = {
      {"node", &RQLiteReadyz::Node},
      {"leader", &RQLiteReadyz::Leader},
      {"store", &RQLiteReadyz::Store},
  };

  RQLiteReadyz r;
  r.RawBody = std::string(raw);
  bool exit_zero = false;
  std::optional<std::string_view> http_status;
  for (const std::string_view line : platform::Split(raw, "\n")) {
    if (line.starts_with("EXIT:0")) exit_zero = true;  // untrimmed on purpose
    if (line.starts_with(kReadyzHTTPStatusPrefix)) {
      http_status = platform::TrimSpace(line.substr(kReadyzHTTPStatusPrefix.size()));
    }
    std::string_view rest = platform::TrimSpace(line);
    const bool plus = rest.starts_with("[+]");
    if (!plus && !rest.starts_with("[-]")) continue;
    rest.remove_prefix(3);
    for (const Component& c : kComponents) {
      if (!rest.starts_with(c.name)) continue;
      std::string_view words = rest.substr(c.name.size());
      if (!words.empty() && words.front() != ' ' && words.front() != '\t') continue;
      // A body without a final line feed has the exit line joined to it.
      words = words.substr(0, words.find("EXIT:"));
      // RQLite writes "[+]" before every line, a failing one too ("[+]store
      // not ready", "[+]leader does not exist"): only "ok" is ready.
      r.*c.field = plus && platform::TrimSpace(words) == "ok" ? "ready" : "not ready";
      break;
    }
  }
  if (http_status) {
    // The request without -f: curl succeeded whatever the status was, so
    // the status decides.
    const std::string_view code = *http_status;
    r.Ready = exit_zero && code.size() == 3 && code.front() == '2';
  } else {
    r.Ready = exit_zero || (r.Node == "ready" && r.Leader == "ready" && r.Store == "ready");
  }
  return r;
}

}  // namespace inspector
