#include "pkg/platform/strings.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/platform/deadline.h"
#include "pkg/platform/duration.h"

namespace platform {
namespace {

using Pieces = std::vector<std::string>;

Pieces split(std::string_view text, std::string_view sep, std::size_t max = SIZE_MAX) {
  const std::vector<std::string_view> got = Split(text, sep, max);
  return {got.begin(), got.end()};
}

TEST(Split, PiecesBetweenSeparatorsUpToTheLimit) {
  const struct {
    std::string text;
    std::string sep;
    std::size_t max;
    Pieces want;
  } cases[] = {
      {"", ",", SIZE_MAX, {""}},
      {"a", ",", SIZE_MAX, {"a"}},
      {"a,b,,c,", ",", SIZE_MAX, {"a", "b", "", "c", ""}},
      {",", ",", SIZE_MAX, {"", ""}},
      {"a|b|c|d|e|f", "|", 5, {"a", "b", "c", "d", "e|f"}},
      {"a|b", "|", 5, {"a", "b"}},
      {"a|b", "|", 1, {"a|b"}},
      {"xSEPySEP", "SEP", SIZE_MAX, {"x", "y", ""}},
      {"SESEPP", "SEP", SIZE_MAX, {"SE", "P"}},
      {std::string("a\0b", 3), std::string(1, '\0'), SIZE_MAX, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, c.sep, c.max), c.want) << c.text;
}

TEST(ParseSaturating, DigitsOnlyAndLimitsInsteadOfOverflow) {
  constexpr std::uint64_t kMaxU = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMaxI = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMinI = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::string text;
    std::optional<std::uint64_t> unsigned_value;
    std::optional<std::int64_t> signed_value;
  } cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"18446744073709551615", kMaxU, kMaxI},
      {"18446744073709551616", kMaxU, kMaxI},
      {"99999999999999999999999", kMaxU, kMaxI},
      {"9223372036854775807", 9223372036854775807u, kMaxI},
      {"9223372036854775808", 9223372036854775808u, kMaxI},
      {"-9223372036854775808", std::nullopt, kMinI},
      {"-9223372036854775809", std::nullopt, kMinI},
      {"+3", std::nullopt, 3},
      {"-3", std::nullopt, -3},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"+-3", std::nullopt, std::nullopt},
      {"--3", std::nullopt, std::nullopt},
      {" 3", std::nullopt, std::nullopt},
      {"3 ", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseUintSaturating(c.text), c.unsigned_value) << c.text;
    EXPECT_EQ(ParseIntSaturating(c.text), c.signed_value) << c.text;
  }
}

TEST(ParseNonNegative, DigitsWithSpaceAroundThatFitAndAreNotNegative) {
  const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {" 42\t", 42},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"4 2", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseNonNegative(text), want) << text;
}

TEST(Saturation, DurationSumsAndDeadlinesStayInRange) {
  using std::chrono::hours;
  constexpr Duration kMax = Duration::max();
  constexpr Duration kMin = Duration::min();
  EXPECT_EQ(SaturatingAdd(kMax, hours(1)), kMax);
  EXPECT_EQ(SaturatingAdd(kMin, -hours(1)), kMin);
  EXPECT_EQ(SaturatingAdd(kMax, kMin), Duration(-1));
  EXPECT_EQ(SaturatingAdd(hours(1), -hours(3)), -hours(2));

  EXPECT_EQ(Deadline::After(kMax).At(), Deadline::Clock::time_point::max());
  EXPECT_FALSE(Deadline::After(kMax).Expired());
  EXPECT_GT(Deadline::After(kMax).Remaining(), hours(24 * 365));
  EXPECT_TRUE(Deadline::After(kMin).Expired());
  EXPECT_EQ(Deadline::After(kMin).Remaining(), Duration::zero());
}

}  // namespace
}  // namespace platform
