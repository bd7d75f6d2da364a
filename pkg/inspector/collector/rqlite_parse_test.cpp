/*
 * Checks what the RQLite parsers make of status, node list and readyz answers, from well-formed
 * documents to broken, deeply nested and very large ones. Most tests are tables whose rows go
 * through a parser, often wrapped in just enough JSON to reach one field, with the row's input
 * printed when an assertion fails. Whole records are compared as text through the two dump
 * overloads, so a mismatch shows the complete record. The million-member test goes one step
 * further: it hands the parsed list to CheckRQLite and bounds the time, the memory and the number
 * of results. The cost tests read their figures from getrusage and /proc/self, so they need Linux.
 */
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/inspector/checks/rqlite.h"
#include "pkg/inspector/collector/probe_parsers.h"
#include "tests/support/test_support.h"

namespace inspector {

namespace {

// The RQLite answers of the simulator's healthy leader.
const std::string kNode1Dir = "tests/sim/clusters/healthy/hosts/192.0.2.11/";

// The ends at which the number conversions saturate: a figure too large or too small for its field
// is expected to become one of these, not to wrap around.
constexpr std::uint64_t kMaxU = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxI = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI = std::numeric_limits<std::int64_t>::min();

// Every field on one line, so that a whole record compares in one assertion.
std::string dump(const RQLiteStatus& s) {
  // A field left out of this format escapes the whole-record comparisons below, so a new field of
  // the record belongs here too. A missing start time prints as "-" and a zero one as "0s ago",
  // which keeps the two apart.
  return fmt::format(
      "state={} leader={}@{} id={} term={} applied={} commit={} pending={} contact={} "
      "lastlog={}/{} peers={} snap={} voter={}(reported={}) db={}({}) dbapplied={} fsm={} "
      "started={} snap_threshold={} up={} ver={} go={} goroutines={} heap={}",
      s.RaftState, s.LeaderNodeID, s.LeaderAddr, s.NodeID, s.Term, s.AppliedIndex, s.CommitIndex,
      s.FsmPending, s.LastContact, s.LastLogIndex, s.LastLogTerm, s.NumPeers, s.LastSnapshot,
      s.Voter, s.VoterReported, s.DBSize, s.DBSizeFriendly, s.DBAppliedIndex, s.FsmIndex,
      s.SecondsSinceStart ? fmt::format("{}s ago", *s.SecondsSinceStart) : "-", s.SnapshotThreshold,
      s.Uptime, s.Version, s.GoVersion, s.Goroutines, s.HeapAlloc);
}

// For documents that are expected to parse. A refusal is recorded with its input but does not end
// the test: the caller goes on with a zero record, so its later assertions still run. Tests of
// refusal call parseRQLiteStatus directly.
RQLiteStatus statusOf(const std::string& raw) {
  std::optional<RQLiteStatus> s = parseRQLiteStatus(raw);
  EXPECT_TRUE(s.has_value()) << raw;
  return s.value_or(RQLiteStatus{});
}

// Takes bare members without their braces: "term": 3 becomes {"store":{"raft":{"term": 3}}}.
RQLiteStatus raftStatus(const std::string& raft_members) {
  return statusOf(R"({"store":{"raft":{)" + raft_members + "}}}");
}

// The numbers 11 to 26 are each used for one field, so a value read from a neighbour's path shows
// up as a mismatch instead of passing by chance.
TEST(ParseRQLiteStatus, ReadsEveryFieldFromItsPath) {
  const RQLiteStatus got = statusOf(R"({
    "store": {
      "raft": {"state": "Follower", "current_term": 11, "applied_index": 12, "commit_index": 13,
               "fsm_pending": 14, "last_contact": "15ms", "last_log_index": 16,
               "last_log_term": 17, "last_snapshot_index": 18, "voter": "true", "num_peers": "19"},
      "leader": {"node_id": "n9", "addr": "192.0.2.9:5002"},
      "node_id": "n1", "db_applied_index": 20, "fsm_index": 21, "snapshot_threshold": 25,
      "sqlite3": {"db_size": 22, "db_size_friendly": "22 B"}
    },
    "http": {"uptime": "1h2m"},
    "node": {"start_time": "2027-01-02T05:00:00Z", "current_time": "2027-01-02T05:00:26Z"},
    "build": {"version": "v8.1.0"},
    "runtime": {"num_goroutine": 23, "version": "go1.22", "memory": {"heap_alloc": 24}}
  })");
  // The voter and num_peers texts of the document are expected as true and 19, and 26 is derived
  // from the two node times, 05:00:26 less 05:00:00. Designated initializers must follow the order
  // of declaration, so reordering the struct's fields means reordering these.
  const RQLiteStatus want{.RaftState = "Follower",
                          .LeaderNodeID = "n9",
                          .LeaderAddr = "192.0.2.9:5002",
                          .NodeID = "n1",
                          .Term = 11,
                          .AppliedIndex = 12,
                          .CommitIndex = 13,
                          .FsmPending = 14,
                          .LastContact = "15ms",
                          .LastLogIndex = 16,
                          .LastLogTerm = 17,
                          .NumPeers = 19,
                          .LastSnapshot = 18,
                          .Voter = true,
                          .VoterReported = true,
                          .DBSize = 22,
                          .DBSizeFriendly = "22 B",
                          .DBAppliedIndex = 20,
                          .FsmIndex = 21,
                          .SecondsSinceStart = 26,
                          .SnapshotThreshold = 25,
                          .Uptime = "1h2m",
                          .Version = "v8.1.0",
                          .GoVersion = "go1.22",
                          .Goroutines = 23,
                          .HeapAlloc = 24};
  EXPECT_EQ(dump(got), dump(want));
}

TEST(ParseRQLiteStatus, RealServerAnswer) {
  // A real server reports the term as "term", its uptime under "node" and
  // no "runtime.memory": those last two stay empty.
  const RQLiteStatus got = statusOf(testsupport::ReadFixture(kNode1Dir + "status.json"));
  // These values mirror the fixture, so a change to status.json has to be followed here.
  // SecondsSinceStart is derived from its two times: 526327 s is 6 days, 2 hours, 12 minutes and 7
  // seconds.
  const RQLiteStatus want{.RaftState = "Leader",
                          .LeaderNodeID = "node1",
                          .LeaderAddr = "192.0.2.11:5002",
                          .NodeID = "node1",
                          .Term = 3,
                          .AppliedIndex = 48213,
                          .CommitIndex = 48213,
                          .FsmPending = 0,
                          .LastContact = "",
                          .LastLogIndex = 48213,
                          .LastLogTerm = 3,
                          .NumPeers = 2,
                          .LastSnapshot = 40961,
                          .Voter = true,
                          .VoterReported = true,
                          .DBSize = 24576000,
                          .DBSizeFriendly = "25 MB",
                          .DBAppliedIndex = 48213,
                          .FsmIndex = 48213,
                          .SecondsSinceStart = 526327,
                          .SnapshotThreshold = 8192,
                          .Uptime = "",
                          .Version = "v8.43.4",
                          .GoVersion = "go1.24.6",
                          .Goroutines = 41,
                          .HeapAlloc = 0};
  EXPECT_EQ(dump(got), dump(want));
}

// The time since the node started is its own clock's: current_time minus
// start_time, in whole seconds, whatever offsets the two carry.
TEST(ParseRQLiteStatus, SecondsSinceStartFromTheNodesOwnTimes) {
  struct Case {
    std::string node;
    // Empty when either time is missing or unreadable, which must stay distinct from a node that
    // started 0 seconds ago.
    std::optional<std::int64_t> want;
  };
  // The fractions are subtracted before the result is cut to whole seconds: 12.899 less 0.900 is
  // 11.999, hence 11, where cutting each time first would give 12. The third row spans 29 February
  // 2024: one hour, then a full day, 25 hours or 90000 s. In the fourth, 07:00 at +02:00 is 05:00
  // UTC, so 30 s remain. The other rows lack a time, use a blank for the "T", carry trailing text,
  // name month 13 or hold numbers, and give no value.
  const std::vector<Case> cases = {
      {R"("start_time":"2027-01-02T05:00:00.900Z","current_time":"2027-01-02T05:00:12.899Z")", 11},
      {R"("start_time":"2026-12-31T23:59:50Z","current_time":"2027-01-01T00:00:35.5Z")", 45},
      {R"("start_time":"2024-02-28T23:00:00Z","current_time":"2024-03-01T00:00:00Z")", 90000},
      {R"("start_time":"2027-01-02T07:00:00+02:00","current_time":"2027-01-02T05:00:30Z")", 30},
      {R"("start_time":"2027-01-02T05:00:00Z")", std::nullopt},
      {R"("start_time":"2027-01-02 05:00:00","current_time":"2027-01-02T05:00:30Z")", std::nullopt},
      {R"("start_time":"2027-01-02T05:00:00Zjunk","current_time":"2027-01-02T05:00:30Z")",
       std::nullopt},
      {R"("start_time":"2027-13-02T05:00:00Z","current_time":"2027-01-02T05:00:30Z")",
       std::nullopt},
      {R"("start_time":1,"current_time":2)", std::nullopt},
  };
  for (const Case& c : cases) {
    // The empty "store" is needed: without that object the parser reads no section at all, and the
    // rows that expect no value would pass for the wrong reason.
    const RQLiteStatus s = statusOf(R"({"store":{},"node":{)" + c.node + "}}");
    EXPECT_EQ(s.SecondsSinceStart, c.want) << c.node;
  }
}

// The choice between the two keys goes by presence, not by value: a null current_term also blocks
// the fallback and gives 0 although term holds 3. The fallback reads quoted numbers too, so "4"
// gives 4.
TEST(ParseRQLiteStatus, TermPrefersCurrentTermAndFallsBackToTerm) {
  const struct {
    const char* raft;
    std::uint64_t want;
  } cases[] = {
      {R"("current_term": 7, "term": 3)", 7},    {R"("term": 3)", 3},         {R"("term": "4")", 4},
      {R"("current_term": "x", "term": 3)", 0},  // present but unreadable: no fallback
      {R"("current_term": null, "term": 3)", 0}, {R"("state": "Leader")", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(raftStatus(c.raft).Term, c.want) << c.raft;
}

// JSON numbers are cut toward zero and clamped to the range, so 42.9 gives 42, -1 gives 0 and
// 1e300 gives kMaxU. A quoted text must consist of digits alone: a sign, blank, fraction or
// underscore makes it 0. Leading zeros are fine at any length, so the number of digits cannot
// serve as the overflow test.
TEST(ParseRQLiteStatus, UnsignedConversions) {
  const struct {
    const char* value;
    // Doubles just below 2^64 lie 2048 apart, so the number 18446744073709551615 becomes 2^64
    // itself. Casting a double that large to a 64-bit unsigned integer is undefined in C++, so the
    // clamp has to come before the cast.
    std::uint64_t want;
  } cases[] = {
      {"42", 42},
      {R"("42")", 42},
      {"42.9", 42},
      {"0.5", 0},
      {"4.2e1", 42},
      {"-1", 0},
      {"-0.5", 0},
      {"9007199254740993", 9007199254740992ULL},          // 2^53+1 read as a double
      {"18446744073709549568", 18446744073709549568ULL},  // largest double below 2^64
      {"18446744073709551615", kMaxU},                    // rounds up to 2^64
      {"18446744073709551616", kMaxU},                    // 2^64
      {"1e300", kMaxU},
      {R"("9007199254740993")", 9007199254740993ULL},  // texts are not rounded
      {R"("18446744073709551614")", 18446744073709551614ULL},
      {R"("18446744073709551615")", kMaxU},
      {R"("18446744073709551616")", kMaxU},
      {R"("0000000000000000000000000042")", 42},
      {R"("4.2")", 0},
      {R"(" 42")", 0},
      {R"("42 ")", 0},
      {R"("+42")", 0},
      {R"("-42")", 0},
      {R"("1_000")", 0},
      {R"("")", 0},
      {"true", 0},
      {"null", 0},
      {"{}", 0},
      {"[1]", 0},
  };
  for (const auto& c : cases) {
    // The value goes in as written, so the quotes inside a row decide whether the parser sees a
    // text or a number.
    EXPECT_EQ(raftStatus(fmt::format(R"("current_term": {})", c.value)).Term, c.want) << c.value;
  }
}

// The size is converted by the unsigned rules and its bits are then taken as signed.
// 18446744073709551615 has all bits set and reads as -1; the tenfold text clamps to that same
// value first and gives -1 as well; 2^63 has the top bit alone and becomes kMinI.
TEST(ParseRQLiteStatus, DBSizeKeepsTheBitsOfTheUnsignedValue) {
  const struct {
    const char* value;
    std::int64_t want;
  } cases[] = {
      {"24576000", 24576000},
      {R"("18446744073709551615")", -1},
      {R"("184467440737095516150")", -1},
      {R"("9223372036854775808")", kMinI},
  };
  for (const auto& c : cases) {
    // Doubled braces are fmt's escape for one literal brace, and the single pair takes the value:
    // the first row becomes {"store":{"sqlite3":{"db_size":24576000}}}.
    const RQLiteStatus s =
        statusOf(fmt::format(R"({{"store":{{"sqlite3":{{"db_size":{}}}}}}})", c.value));
    EXPECT_EQ(s.DBSize, c.want) << c.value;
  }
}

// Whether the node votes, and whether the status said so at all: servers
// before 7.14.2 leave "voter" out, and a value of no meaning says nothing.
TEST(ParseRQLiteStatus, VoterConversions) {
  const struct {
    const char* raft;
    bool voter;
    // Keeps "does not vote" apart from "did not say". The text "false" gives voter false but
    // reported true, while "True", "1" and the number 1 leave both false: just the JSON booleans
    // and the lower-case texts true and false carry a meaning.
    bool reported;
  } cases[] = {
      {R"("voter": true)", true, true},     {R"("voter": "true")", true, true},
      {R"("voter": false)", false, true},   {R"("voter": "false")", false, true},
      {R"("voter": "True")", false, false}, {R"("voter": "1")", false, false},
      {R"("voter": 1)", false, false},      {R"("voter": "yes")", false, false},
      {R"("voter": null)", false, false},   {R"("voter": {})", false, false},
      {R"("state": "x")", false, false},
  };
  for (const auto& c : cases) {
    const RQLiteStatus s = raftStatus(c.raft);
    EXPECT_EQ(s.Voter, c.voter) << c.raft;
    EXPECT_EQ(s.VoterReported, c.reported) << c.raft;
  }
}

// One value goes into two fields because they read it by different rules: the text "2" is 2 peers
// but 0 goroutines. For JSON numbers the two agree, cutting toward zero (-2.9 gives -2) and
// clamping at both ends. Signed texts may carry a sign, so "+3" is 3 here, while the unsigned
// fields make 0 of "+42".
TEST(ParseRQLiteStatus, SignedConversions) {
  const struct {
    // 9223372036854775295 is 2^63 - 513. Doubles just below 2^63 lie 1024 apart, so it rounds down
    // to 2^63 - 1024, which is 9223372036854774784; one more would sit at the midpoint.
    const char* value;
    std::int64_t peers;       // num_peers: text first, then number
    std::int64_t goroutines;  // num_goroutine: number only
  } cases[] = {
      {"2", 2, 2},
      {R"("2")", 2, 0},
      {R"("-1")", -1, 0},
      {R"("+3")", 3, 0},
      {"2.9", 2, 2},
      {"-2.9", -2, -2},
      {R"("2.5")", 0, 0},
      {R"(" 2")", 0, 0},
      {R"("")", 0, 0},
      {R"("-")", 0, 0},
      {R"("9223372036854775807")", kMaxI, 0},
      {R"("9223372036854775808")", kMaxI, 0},
      {R"("-9223372036854775808")", kMinI, 0},
      {R"("-99999999999999999999")", kMinI, 0},
      {"9223372036854775807", kMaxI, kMaxI},  // 2^63 once read as a double
      {"9223372036854775295", 9223372036854774784, 9223372036854774784},
      {"9007199254740993", 9007199254740992, 9007199254740992},
      {"1e30", kMaxI, kMaxI},
      {"-1e30", kMinI, kMinI},
      {"true", 0, 0},
      {"[2]", 0, 0},
  };
  for (const auto& c : cases) {
    // The numbered placeholder {0} puts the same value into both places.
    const RQLiteStatus s = statusOf(fmt::format(
        R"({{"store":{{"raft":{{"num_peers":{0}}}}},"runtime":{{"num_goroutine":{0}}}}})",
        c.value));
    EXPECT_EQ(s.NumPeers, c.peers) << c.value;
    EXPECT_EQ(s.Goroutines, c.goroutines) << c.value;
  }
}

TEST(ParseRQLiteStatus, MissingOrMistypedIntermediates) {
  // The dump of a default record stands for "nothing was read". It shows "-" for the start time,
  // so a time that turned up unasked would differ as well.
  const std::string zero = dump(RQLiteStatus{});
  // Without an object "store" nothing is read, not even the other sections.
  EXPECT_EQ(dump(statusOf(R"({"http":{"uptime":"1h"}})")), zero);
  // A "store" that is present but a number counts as no object, so the valid build and runtime
  // sections beside it are ignored too.
  EXPECT_EQ(dump(statusOf(R"({"store":5,"build":{"version":"v1"},"runtime":{"num_goroutine":3}})")),
            zero);
  // The document null is accepted, as statusOf checks, and yields a zero record instead of a
  // refusal.
  EXPECT_EQ(dump(statusOf("null")), zero);

  // Any other missing or mistyped level only blanks the fields below it.
  const RQLiteStatus s = statusOf(
      R"({"store":{"raft":5,"leader":{"node_id":"n2"},"node_id":"n1","sqlite3":[]},)"
      R"("http":"up","build":{"version":"v1"},"runtime":{"heap_alloc":9,"memory":7,"version":"go1"}})");
  // Fields not set here must stay at their defaults. HeapAlloc is one of them: heap_alloc sits
  // directly under "runtime" in this document, while its place is inside "memory", which is a
  // number here.
  RQLiteStatus want;
  want.LeaderNodeID = "n2";
  want.NodeID = "n1";
  want.Version = "v1";
  want.GoVersion = "go1";
  EXPECT_EQ(dump(s), dump(want));

  // Texts of another kind stay empty.
  const RQLiteStatus t =
      statusOf(R"({"store":{"node_id":7,"raft":{"state":true,"last_contact":0}}})");
  // The numbers 7 and 0 and the boolean are not turned into the texts "7", "0" and "true".
  EXPECT_EQ(dump(t), zero);
}

TEST(ParseRQLiteDocuments, AcceptOnlyOneObjectOrNull) {
  using namespace std::string_literals;
  const struct {
    // A std::string, not a char pointer, because some rows contain NUL bytes. Their s suffix keeps
    // the full length of the literal, where a conversion from a pointer would stop at the first
    // NUL and test plain "{}" instead.
    std::string raw;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"null", true},
      {"{} \t\r\n", true},
      {" \n{}", true},
      {"{} x", false},
      {"{}{}", false},
      {"{} null", false},
      {"[]", false},
      {"[{}]", false},
      {"42", false},
      {R"("text")", false},
      {"true", false},
      {"", false},
      {"   ", false},
      {"<html><body>502 Bad Gateway</body></html>", false},
      {R"({"store":)", false},
      {R"({"a":1,})", false},
      {"{/* c */}", false},
      {"{}\xC2\xA0", false},  // only JSON white space may follow the value
      // A NUL byte is no JSON anywhere; the decoder would take it for the
      // end of the text and ignore what follows (found by fuzzing).
      {"{}\0"s, false},
      {"{}\0[[[ junk"s, false},
      {"{\"a\":1}\0\0\n"s, false},
      {"\0{}"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRQLiteStatus(c.raw).has_value(), c.ok) << c.raw;
    // Both parsers share one expectation per row, so they must agree on which documents they
    // refuse.
    EXPECT_EQ(parseRQLiteNodes(c.raw).has_value(), c.ok) << c.raw;
  }
}

// Nesting up to 64 containers decodes, one more is refused, in both
// parsers and for objects as for arrays.
TEST(ParseRQLiteDocuments, NestingDeeperThan64IsRefused) {
  // The depth includes the outermost object: nested(3, true) is {"store":[[1]]}. The closing signs
  // are collected in the order of opening and appended reversed, so the text is well formed and
  // can be refused for its depth alone.
  const auto nested = [](std::size_t depth, bool arrays) {
    // An object holding depth-1 further containers under "store".
    std::string open = R"({"store":)";
    std::string close = "}";
    for (std::size_t i = 1; i < depth; ++i) {
      open += arrays ? "[" : R"({"a":)";
      close += arrays ? "]" : "}";
    }
    open += "1";
    return open + std::string(close.rbegin(), close.rend());
  };
  for (const bool arrays : {false, true}) {
    // Testing 64 next to 65 pins the limit from both sides. With arrays, "store" is no object, but
    // that merely leaves the status fields empty and is no refusal.
    EXPECT_TRUE(parseRQLiteStatus(nested(64, arrays)).has_value()) << nested(64, arrays);
    EXPECT_TRUE(parseRQLiteNodes(nested(64, arrays)).has_value()) << arrays;
    EXPECT_FALSE(parseRQLiteStatus(nested(65, arrays)).has_value()) << nested(65, arrays);
    EXPECT_FALSE(parseRQLiteNodes(nested(65, arrays)).has_value()) << arrays;
  }
  // Depth counts open containers, not their number: many siblings are fine.
  std::string wide = R"({"store":[)";
  // Each "[[]]," opens two more containers, about 2000 in all, yet no more than 4 are open at
  // once. A count that was not lowered at each closing sign would refuse this text.
  for (int i = 0; i < 1000; ++i) wide += "[[]],";
  EXPECT_TRUE(parseRQLiteStatus(wide + "1]}").has_value());
}

// Pathological answers fail fast and in little memory: 16 MiB of "[" and a
// million nested objects (the limits are generous; the real figures are a
// few milliseconds and no growth beyond the input).
TEST(ParseRQLiteDocuments, DeepNestingFailsInBoundedTimeAndMemory) {
  std::string deep;
  deep.reserve(7u << 20);
  for (int i = 0; i < 1'000'000; ++i) deep += R"({"a":)";
  // This text is valid JSON, closed properly a million levels down, whereas the brackets are never
  // closed. A parser that checked depth after decoding would have to do all the work on this one
  // first.
  const std::string objects = deep + "1" + std::string(1'000'000, '}');
  const std::string brackets(16u << 20, '[');

  // Both texts are complete before the first measurement, so building them counts neither as time
  // nor as added memory.
  for (const std::string* raw : {&brackets, &objects}) {
    // ru_maxrss is the highest resident size the process has reached so far, in KiB on Linux. The
    // difference of two readings is therefore growth beyond the earlier peak, not the memory in
    // use.
    rusage before{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(parseRQLiteStatus(*raw).has_value());
    EXPECT_FALSE(parseRQLiteNodes(*raw).has_value());
    const auto took = std::chrono::steady_clock::now() - start;
    rusage after{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024) << "KiB of peak memory added";
  }
}

TEST(ParseRQLiteDocuments, InvalidUTF8InsideStringsIsReplaced) {
  // The literal is split after \xFF because a hex escape takes in all hex digits that follow:
  // \xFF1 would be one escape, too large for a char.
  const RQLiteStatus s = statusOf(
      "{\"store\":{\"node_id\":\"n\xFF"
      "1\",\"raft\":{\"state\":\"Leader\"}}}");
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The bad byte is replaced in
  // place and the text around it survives, so the rest of the document stays readable.
  EXPECT_EQ(s.NodeID,
            "n\xEF\xBF\xBD"
            "1");
  EXPECT_EQ(s.RaftState, "Leader");
  EXPECT_EQ(statusOf(R"({"store":{"node_id":"nœud"}})").NodeID, "nœud");

  // E2 82 is the start of a three-byte sequence cut short by the closing quote. Each of the two
  // bytes gets its own replacement character, which is why the name below holds two. Member names
  // are repaired like values.
  const std::optional<RQLiteNodes> nodes = parseRQLiteNodes("{\"a\xE2\x82\":{\"reachable\":true}}");
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->count("a\xEF\xBF\xBD\xEF\xBF\xBD"), 1u);

  // Outside a string the replacement character is still a syntax error.
  EXPECT_FALSE(parseRQLiteStatus("{\xFF}").has_value());
}

TEST(JsonReaders, NonObjectOrMissingMemberIsZero) {
  // The member readers over a level that is no object, lacks the member, or has it.
  const RQLiteStatus array = statusOf(R"({"store":{"raft":[5,true]}})");
  EXPECT_EQ(array.CommitIndex, 0u);
  EXPECT_FALSE(array.Voter);
  const RQLiteStatus missing = statusOf(R"({"store":{"raft":{}}})");
  EXPECT_EQ(missing.CommitIndex, 0u);
  EXPECT_FALSE(missing.Voter);
  const RQLiteStatus present = statusOf(R"({"store":{"raft":{"commit_index":5,"voter":true}}})");
  EXPECT_EQ(present.CommitIndex, 5u);
  EXPECT_TRUE(present.Voter);
  const std::optional<RQLiteNodes> nodes = parseRQLiteNodes(R"({"a":[true],"b":{}})");
  ASSERT_TRUE(nodes.has_value());
  // The array under "a" makes no entry, while the empty object under "b" makes one with zero
  // fields.
  EXPECT_EQ(nodes->size(), 1u);
  EXPECT_FALSE(nodes->at("b").Reachable);
}

// The default format prints a double in the shortest form that reads back as the same value, so
// comparing these texts compares Time exactly; 0 prints as "0".
std::string dump(const RQLiteNode& n) {
  return fmt::format("{} reach={} leader={} voter={} time={} err={}", n.Addr, n.Reachable, n.Leader,
                     n.Voter, n.Time, n.Error);
}

// The flags accept a boolean or the text "true", so a leader of "true" counts and a voter of 1
// does not. Time accepts numbers alone, hence 0 for the text "0.5", and an error of 42 stays
// empty.
TEST(ParseRQLiteNodes, MembersByName) {
  const std::optional<RQLiteNodes> got = parseRQLiteNodes(R"({
    "a": {"reachable": true, "leader": "true", "voter": 1, "time": 0.25, "error": ""},
    "b": {"reachable": "false", "leader": false, "voter": "true", "time": "0.5", "error": "timeout"},
    "c": {"error": 42, "time": null},
    "down": "down",
    "n": null,
    "list": [{"reachable": true}]
  })");
  ASSERT_TRUE(got.has_value());
  // "down", "n" and "list" are no objects and leave no entry; the object inside the list is not
  // lifted out either.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(dump(got->at("a")), "a reach=true leader=true voter=false time=0.25 err=");
  EXPECT_EQ(dump(got->at("b")), "b reach=false leader=false voter=true time=0 err=timeout");
  EXPECT_EQ(dump(got->at("c")), "c reach=false leader=false voter=false time=0 err=");

  const std::optional<RQLiteNodes> empty = parseRQLiteNodes("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The list is read entry by entry, never as one document; what it makes of
// repeated names, values of another kind and nesting is what a decoded
// document would give.
TEST(ParseRQLiteNodes, ReadsEntriesAsADecodedDocumentWould) {
  // A repeated name replaces the whole entry, not field by field: in the first row the second "a"
  // sets just leader, so reachable falls back to false. If the last value is no object, the
  // earlier entry goes as well, which empties the second row's list.
  const struct {
    std::string what;
    std::string raw;
    // The last row's expected text is joined from pieces because its error holds a NUL, at which a
    // plain literal would end when turned into a string.
    std::vector<std::string> want;  // dump() of each entry, in name order
  } cases[] = {
      {"a repeated name keeps its last value",
       R"({"a":{"reachable":true},"b":{},"a":{"leader":true}})",
       {"a reach=false leader=true voter=false time=0 err=",
        "b reach=false leader=false voter=false time=0 err="}},
      {"a name repeated with no object leaves no entry",
       R"({"a":{"reachable":true},"a":"down","b":{"voter":true},"b":[{"voter":true}]})",
       {}},
      {"an entry after one of no object",
       R"({"a":[1,{"reachable":true}],"a":{"error":"x"}})",
       {"a reach=false leader=false voter=false time=0 err=x"}},
      {"a repeated field keeps its last value",
       R"({"a":{"reachable":true,"reachable":false,"time":1,"time":"2","error":"x","error":null}})",
       {"a reach=false leader=false voter=false time=0 err="}},
      {"a field of another kind is its zero value",
       R"({"a":{"reachable":{"x":true},"leader":[true],"voter":"true","time":[1],)"
       R"("error":{"e":"x"}}})",
       {"a reach=false leader=false voter=true time=0 err="}},
      {"nested values do not reach the entry's fields",
       R"({"a":{"x":{"reachable":true,"error":"deep"},"y":[{"leader":true}],"time":-2.5e-3}})",
       {"a reach=false leader=false voter=false time=-0.0025 err="}},
      {"integers read as doubles",
       R"({"a":{"time":9007199254740993},"b":{"time":-3}})",
       {"a reach=false leader=false voter=false time=9007199254740992 err=",
        "b reach=false leader=false voter=false time=-3 err="}},
      {"names and texts with escapes",
       R"({"a\"b\u00e9":{"error":"t\u0000\n"}})",
       {std::string("a\"b\u00e9 reach=false leader=false voter=false time=0 err=t") + '\0' + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<RQLiteNodes> got = parseRQLiteNodes(c.raw);
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> entries;
    for (const auto& [name, n] : *got) {
      // Addr is filled from the member's name in the list, so key and record must agree, also
      // where the name was written with escapes.
      EXPECT_EQ(n.Addr, name);
      entries.push_back(dump(n));
    }
    // Sorting makes the comparison independent of the order in which the container hands out its
    // entries.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, c.want);
  }
}

TEST(ParseRQLiteNodes, RealServerAnswer) {
  const std::optional<RQLiteNodes> got =
      parseRQLiteNodes(testsupport::ReadFixture(kNode1Dir + "nodes.json"));
  ASSERT_TRUE(got.has_value());
  // Three members fit the NumPeers of 2 in the same host's status.json, a figure that leaves out
  // the node itself.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(dump(got->at("node1")), "node1 reach=true leader=true voter=true time=1.42e-07 err=");
  EXPECT_EQ(dump(got->at("node2")), "node2 reach=true leader=false voter=true time=2.31e-07 err=");
  EXPECT_EQ(dump(got->at("node3")), "node3 reach=true leader=false voter=true time=1.87e-07 err=");
}

// A figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
long procStatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // std::stol skips the blanks after the field name and stops at the unit, so "VmRSS:   5120 kB"
    // gives 5120. The field must be passed with its colon, or stol would meet the colon first and
    // throw.
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// A node answering with a million members, all but three unreachable:
// reading the list and judging the nodes cost time and memory in proportion
// to the records alone, and the results stay bounded. Measured on a loaded
// machine: 1.4 to 2 s and 155 MiB above the text in the release build, 5 to
// 14 s and 235 MiB under AddressSanitizer. The bounds leave room for load;
// the list decoded as one document took 3.5 s and 750 MiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::seconds kMillionMembersTime{90};
#else
constexpr std::chrono::seconds kMillionMembersTime{20};
#endif

TEST(ParseRQLiteNodes, AMillionMembersCostLittleAndGiveBoundedResults) {
  constexpr int kMembers = 1'000'000;
  // n0000000 leads, n0000001 and n0000002 are reachable, the rest are not.
  std::string raw = R"({"n0000000":{"reachable":true,"leader":true,"voter":true},)"
                    R"("n0000001":{"reachable":true,"leader":false,"voter":true},)"
                    R"("n0000002":{"reachable":true,"leader":false,"voter":true})";
  // A template for the unreachable members: its seven digits sit at indexes 3 to 9, after the
  // comma, the quote and the "n".
  std::string entry = R"(,"n0000000":{"reachable":false,"leader":false,"voter":true})";
  // Room for the finished text, so appending does not reallocate: the three members already
  // written are no longer than the template.
  raw.reserve(std::size_t{kMembers} * entry.size());
  for (int i = 3; i < kMembers; ++i) {
    // Writes i from the last digit backwards and rewrites all seven places, so nothing is left of
    // the previous name: 42 puts 2 at index 9, 4 at index 8 and zeros before them. The fixed width
    // makes name order equal number order, on which the messages checked below depend.
    for (int n = i, at = 9; at >= 3; n /= 10, --at) entry[at] = static_cast<char>('0' + n % 10);
    raw += entry;
  }
  raw += '}';

  // The temporary stream is flushed and closed at the end of this statement, before the next
  // figure is read. Where the write is refused, VmHWM keeps the earlier peak of the process, so
  // the measured growth can come out too large but not too small.
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts VmHWM from VmRSS where allowed
  // Read after the text is built, so the text itself is not part of the memory measured.
  const long rss_before = procStatusKiB("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  std::optional<RQLiteNodes> members = parseRQLiteNodes(raw);
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), std::size_t{kMembers});
  // Two followers, so that the cross-node checks run too; only the first
  // answered with the list.
  ClusterData data;
  for (const char* host : {"10.0.0.1", "10.0.0.2"}) {
    NodeData& node = data.Nodes[host];
    node.Node.User = "root";
    node.Node.Host = host;
    node.RQLite.emplace();
    node.RQLite->Responsive = true;
    RQLiteStatus& s = node.RQLite->Status.emplace();
    // Both hosts report themselves as voting followers of the member that the list marks as
    // leader. These two are the voters in the 2/2 of the quorum message below.
    s.RaftState = "Follower";
    s.LeaderNodeID = "n0000000";
    s.Voter = s.VoterReported = true;
  }
  // Moved, since copying a million records would add to both the time and the peak being measured.
  data.Nodes.at("10.0.0.1").RQLite->Nodes = std::move(members);
  const std::vector<CheckResult> results = checks::CheckRQLite(data);
  const auto took = std::chrono::steady_clock::now() - start;
  const long peak = procStatusKiB("VmHWM:") - rss_before;

  std::vector<std::string> unreachable;
  for (const CheckResult& r : results) {
    if (r.ID == "rqlite.node_reachable") unreachable.push_back(r.Message);
  }
  // One result for each of the first kMaxResultsPerList members and a last one that sums up the
  // rest.
  ASSERT_EQ(unreachable.size(), checks::kMaxResultsPerList + 1);
  EXPECT_EQ(unreachable.front(), "n0000003 is unreachable from this node");
  // The unreachable members start at number 3, so the 64th is n0000066. Of the 999997 unreachable,
  // 64 are named one by one, which leaves the 999933 of the summary.
  EXPECT_EQ(unreachable[checks::kMaxResultsPerList - 1], "n0000066 is unreachable from this node");
  EXPECT_EQ(
      unreachable.back(),
      "and 999933 more members unreachable from this node: n0000067, n0000068, n0000069, ...");
  EXPECT_LT(results.size(), 100u);
  for (const CheckResult& r : results) {
    // With two voters a majority is 2 / 2 + 1 = 2. Had the long list been counted, the figures
    // would run to a million voters with three reachable.
    if (r.ID == "rqlite.quorum") {
      // Far longer than two nodes' cluster: judged on its node alone.
      EXPECT_EQ(
          r.Message,
          "reachable_voters=2/2 quorum_needed=2; member list of root@10.0.0.1 not counted (more "
          "than 20 members)");
    }
  }
  EXPECT_LT(took, kMillionMembersTime);
  // The figures are in KiB, so the bound is 512 MiB.
  EXPECT_LT(peak, 512 * 1024) << "KiB of peak memory added";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
  // Recorded properties go into GoogleTest's report file, so the real cost can be followed even
  // while the generous bounds hold.
  RecordProperty("milliseconds", static_cast<int>(ms.count()));
  RecordProperty("peak_KiB", static_cast<int>(peak));
}

TEST(ParseRQLiteReadyz, Lines) {
  const struct {
    const char* raw;
    // An exit line on a line of its own overrides the three parts: the second row is ready through
    // EXIT:0 despite its leader, and the same text without that line is not. An HTTP status
    // narrows this, as 503 with EXIT:0 is not ready, and neither is 200 with EXIT:28. An indented
    // " EXIT:0" does not count as an exit line, but a carriage return after it does no harm.
    // Without an exit line, node, leader and store must all be ready.
    bool ready;
    // Empty when no line names the part, which differs from "not ready". The last line naming it
    // wins: "[+]store ok" followed by "[-]store" is not ready, and the other way round it is
    // ready. The name must match as a whole, so "[+]nodes ok" says nothing about node.
    const char* node;
    const char* leader;
    const char* store;
  } cases[] = {
      {"[+]node ok\n[-]leader not ready\n[+]store ok", false, "ready", "not ready", "ready"},
      {"[+]node ok\n[-]leader not ready\n[+]store ok\nEXIT:0", true, "ready", "not ready", "ready"},
      {"[+]node ok\n[+]leader ok\n[+]store ok", true, "ready", "ready", "ready"},
      {"EXIT:7", false, "", "", ""},
      {"EXIT:0", true, "", "", ""},
      {"", false, "", "", ""},
      {"  [+]node ok\n\t[+]leader ok\r\n [+]store ok ", true, "ready", "ready", "ready"},
      {"[+]node ok\n[+]leader ok\n[-]store x\n EXIT:0", false, "ready", "ready", "not ready"},
      {"[+]node ok\n[+]leader ok\n[-]store x\nEXIT:0\r", true, "ready", "ready", "not ready"},
      // A body without a final line feed has the exit line joined to it.
      {"[+]node ok\n[-]leader x\n[+]store okEXIT:0", false, "ready", "not ready", "ready"},
      {"[+]node ok\n[+]leader ok\n[+]store okEXIT:0", true, "ready", "ready", "ready"},
      {"[+]store\n[+]store\n[-]store\n[+]node\n[+]leader", false, "not ready", "not ready",
       "not ready"},
      {"[-]store\n[+]store\n[+]node\n[+]leader", false, "not ready", "not ready", "not ready"},
      {"[+]store ok\n[-]store\n[+]node ok\n[+]leader ok", false, "ready", "ready", "not ready"},
      {"[-]store\n[+]store ok\n[+]node ok\n[+]leader ok", true, "ready", "ready", "ready"},
      {"[+]leader does not exist\nEXIT:22", false, "", "not ready", ""},
      // RQLite v8 writes "[+]" before a failing line too; only "ok" is ready.
      {"[+]node ok\n[+]leader ok\n[+]store not ready", false, "ready", "ready", "not ready"},
      {"[+]node ok\n[+]leader not contactable: dial tcp: refused", false, "ready", "not ready", ""},
      {"[+]nodes ok\n[+]leaders ok\n[+]store  ok\t", false, "", "", "ready"},
      // In a node's one call the HTTP status decides, curl's exit being 0.
      {"[+]node ok\n[+]leader ok\n[+]store not ready\nHTTP:503\nEXIT:0", false, "ready", "ready",
       "not ready"},
      {"[+]node ok\n[+]leader ok\n[+]store ok\n[+]db not ok: x\nHTTP:503\nEXIT:0", false, "ready",
       "ready", "ready"},
      {"[+]node ok\n[+]leader ok\n[+]store ok\nHTTP:200\nEXIT:0", true, "ready", "ready", "ready"},
      {"HTTP:200\nEXIT:28", false, "", "", ""},
      {"HTTP:000\nEXIT:7", false, "", "", ""},
      {"node ok\n[?]store\n+]leader\n[+] node\nexit:0\nEXIT:1", false, "", "", ""},
  };
  for (const auto& c : cases) {
    const RQLiteReadyz r = parseRQLiteReadyz(c.raw);
    EXPECT_EQ(r.Ready, c.ready) << c.raw;
    EXPECT_EQ(r.Node, c.node) << c.raw;
    EXPECT_EQ(r.Leader, c.leader) << c.raw;
    EXPECT_EQ(r.Store, c.store) << c.raw;
    // The answer is kept as received, with its blanks, line ends and the HTTP and EXIT lines.
    EXPECT_EQ(r.RawBody, c.raw);
  }
}

}  // namespace
}  // namespace inspector
