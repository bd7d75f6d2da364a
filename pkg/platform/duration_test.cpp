#include "pkg/platform/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ParseDurationTest, AcceptsNumbersWithUnits) {
  struct Case {
    std::string input;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"30s", 30s},
      {"+5s", 5s},
      {"-8s", -8s},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\xc2\xb5s", 1us},  // micro sign U+00B5
      {"2\xce\xbcs", 2us},  // Greek mu U+03BC
      {"7ns", 7ns},
      {"1h30m", 90min},
      {"2h45m", 165min},
      {"1m30.5s", 90500ms},
      {"1.5h", 5400s},
      {"-1.5h", -5400s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0.000000001s", 1ns},
      {"1.0000000001s", 1s},  // below a nanosecond: truncated
      {"1.9999999999ns", 1ns},
      {"3s2s1s", 6s},  // units may repeat
      {"1h1m1s1ms1us1ns", 3661001001001ns},
      {"00010s", 10s},
      {"9223372036854775807ns", Duration{kMax}},
      {"-9223372036854775808ns", Duration{kMin}},
      {"2562047h47m16.854775807s", Duration{kMax}},
      {"-2562047h47m16.854775808s", Duration{kMin}},
      {"1.00000000000000000000000000001s", 1s},  // more digits than 64 bits hold
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.input);
    ASSERT_TRUE(got.OK()) << c.input << ": " << got.error().message;
    EXPECT_EQ(got.value().count(), c.want.count()) << c.input;
  }
}

TEST(ParseDurationTest, RejectsMalformedAndOutOfRange) {
  const std::string cases[] = {
      "",
      "-",
      "+",
      "5",
      "1.",
      "-5",
      "00",
      ".",
      ".s",
      "s",
      "1x",
      "1sec",
      "1S",
      "1H",
      "1.5",
      "1h30",
      "1e3s",
      " 1s",
      "1s ",
      "1 s",
      "--1s",
      "+-1s",
      "1..5s",
      "1s.",
      "1\xb5s",                 // bare 0xB5 byte, not U+00B5
      "9223372036854775808ns",  // one past the maximum
      "-9223372036854775809ns",
      "2562048h",
      "9223372036854775807s",
      "99999999999999999999ns",
      "1562047h1562047h",  // each term fits, the sum does not
      "-1562047h1562047h",
      "2562047h2562047h2562047h",
  };
  for (const std::string& input : cases) {
    Result<Duration> got = ParseDuration(input);
    EXPECT_FALSE(got.OK()) << input << " parsed as " << (got.OK() ? got.value().count() : 0);
  }
}

TEST(ParseDurationTest, ErrorNamesTheQuotedInput) {
  EXPECT_EQ(ParseDuration("5").error().message, "invalid duration \"5\"");
  EXPECT_EQ(ParseDuration("1\"x").error().message, "invalid duration \"1\\\"x\"");
  EXPECT_EQ(ParseDuration("").error().message, "invalid duration \"\"");
}

TEST(FormatDurationTest, PicksUnitsByMagnitude) {
  struct Case {
    Duration input;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {-1ns, "-1ns"},
      {1000ns, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {1001ns, "1.001\xc2\xb5s"},
      {-1500ns, "-1.5\xc2\xb5s"},
      {999999ns, "999.999\xc2\xb5s"},
      {1ms, "1ms"},
      {500ms, "500ms"},
      {1234567ns, "1.234567ms"},
      {1000500ns, "1.0005ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {30s, "30s"},
      {-8s, "-8s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {90500ms, "1m30.5s"},
      {3600s, "1h0m0s"},
      {5400s, "1h30m0s"},
      {3601s, "1h0m1s"},
      {-5400s, "-1h30m0s"},
      {100h, "100h0m0s"},
      {Duration{kMax}, "2562047h47m16.854775807s"},
      {Duration{kMin}, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.input), c.want) << c.input.count();
  }
}

TEST(FormatDurationTest, RoundTripsThroughParse) {
  const Duration values[] = {1ns,   1500ns, 1234567ns,      90500ms,
                             5400s, -3601s, Duration{kMax}, Duration{kMin}};
  for (Duration d : values) {
    Result<Duration> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.OK()) << FormatDuration(d);
    EXPECT_EQ(back.value(), d) << FormatDuration(d);
  }
}

TEST(SecondsTest, WholeSecondsPlusFraction) {
  EXPECT_DOUBLE_EQ(Seconds(0ns), 0.0);
  EXPECT_DOUBLE_EQ(Seconds(1500ms), 1.5);
  EXPECT_DOUBLE_EQ(Seconds(-250ms), -0.25);
  EXPECT_DOUBLE_EQ(Seconds(90s), 90.0);
  EXPECT_DOUBLE_EQ(Seconds(1ns), 1e-9);
  EXPECT_DOUBLE_EQ(Seconds(Duration{kMax}), 9223372036.854775807);
}

}  // namespace
}  // namespace platform
