#include "pkg/platform/duration.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include "pkg/platform/quote.h"

namespace platform {
namespace {

// Magnitudes are kept unsigned so that 2^63 (the size of INT64_MIN) fits.
constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or nullopt for an unknown unit.
std::optional<std::uint64_t> unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

// Consumes the leading digits of `s` into `value`; false when it exceeds 2^63.
bool consumeInteger(std::string_view& s, std::uint64_t& value, bool& any) {
  value = 0;
  std::size_t digits = 0;
  while (digits < s.size() && isDigit(s[digits])) ++digits;
  if (digits == 0) return true;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + digits, value);
  (void)end;
  if (ec == std::errc::result_out_of_range || value > kMagnitudeLimit) return false;
  s.remove_prefix(digits);
  any = true;
  return true;
}

// Consumes the leading digits of `s` as a fraction value / scale. Digits
// beyond what 63 bits can hold are dropped: they cannot change the result.
void consumeFraction(std::string_view& s, std::uint64_t& value, double& scale, bool& any) {
  value = 0;
  scale = 1;
  bool saturated = false;
  while (!s.empty() && isDigit(s.front())) {
    const auto digit = static_cast<std::uint64_t>(s.front() - '0');
    s.remove_prefix(1);
    any = true;
    if (saturated || value > (kMagnitudeLimit - 1 - digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + digit;
    scale *= 10;
  }
}

// Parses one "number unit" pair at the front of `s` and adds its nanoseconds
// to `total`; false when the pair is malformed or the sum leaves the range.
bool consumeTerm(std::string_view& s, std::uint64_t& total) {
  if (!isDigit(s.front()) && s.front() != '.') return false;
  bool any_digits = false;
  std::uint64_t whole = 0;
  if (!consumeInteger(s, whole, any_digits)) return false;
  std::uint64_t frac = 0;
  double scale = 1;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    consumeFraction(s, frac, scale, any_digits);
  }
  if (!any_digits) return false;

  std::size_t unit_len = 0;
  while (unit_len < s.size() && s[unit_len] != '.' && !isDigit(s[unit_len])) ++unit_len;
  const auto unit = unitNanoseconds(s.substr(0, unit_len));
  if (!unit) return false;  // missing or unknown unit
  s.remove_prefix(unit_len);

  if (whole > kMagnitudeLimit / *unit) return false;
  std::uint64_t value = whole * *unit;
  if (frac > 0) {
    // Truncation toward zero: "1.0000000001s" is exactly one second.
    value += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                        (static_cast<double>(*unit) / scale));
    if (value > kMagnitudeLimit) return false;
  }
  if (value > kMagnitudeLimit - total) return false;
  total += value;
  return true;
}

// Writes the lowest `precision` decimal digits of `v` as a fraction (".5",
// nothing when they are all zero) and returns the remaining integer part.
std::uint64_t appendFraction(std::string& out, std::uint64_t v, int precision) {
  char digits[9];
  bool nonzero = false;
  int kept = 0;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    v /= 10;
    nonzero = nonzero || digit != '0';
    if (nonzero) digits[kept++] = digit;  // least significant first
  }
  if (kept > 0) {
    out += '.';
    while (kept > 0) out += digits[--kept];
  }
  return v;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const auto invalid = [text] { return Error{"invalid duration " + Quote(text)}; };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!consumeTerm(s, total)) return invalid();
  }
  if (!negative && total > kMagnitudeLimit - 1) return invalid();
  // Two's complement negation of the magnitude also covers 2^63 → INT64_MIN.
  const std::uint64_t bits = negative ? ~total + 1 : total;
  return Duration{static_cast<std::int64_t>(bits)};
}

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned, so INT64_MIN does not overflow.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool negative = n < 0;
  if (negative) u = ~u + 1;

  // Pieces are produced from the smallest unit up and joined at the end.
  std::string out;
  if (u < 1'000'000'000) {
    std::string frac;
    const char* unit;
    if (u < 1'000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      u = appendFraction(frac, u, 3);
      unit = "\u00b5s";
    } else {
      u = appendFraction(frac, u, 6);
      unit = "ms";
    }
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    u = appendFraction(frac, u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

Duration SaturatingAdd(Duration a, Duration b) {
  if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
  if (b < Duration::zero() && a < Duration::min() - b) return Duration::min();
  return a + b;
}

double Seconds(Duration d) {
  const std::int64_t n = d.count();
  const std::int64_t whole = n / 1'000'000'000;
  const std::int64_t rest = n % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

}  // namespace platform
