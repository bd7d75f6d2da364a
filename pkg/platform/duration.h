#pragma once
// Time spans as signed nanosecond counts, with their text form: parsing
// ("1m30s", "1.5h", "-8s", "500ms", "1µs", "0") and printing ("1h0m0s",
// "1.5s", "500ms", "0s").

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/platform/result.h"

namespace platform {

using Duration = std::chrono::nanoseconds;

// Parses a signed sequence of decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, μs, ms, s, m, h), such as "-1.5h" or
// "2h45m"; a bare "0" (optionally signed) is zero. Anything else, and a value
// outside the 64-bit nanosecond range, is an error naming the input.
Result<Duration> ParseDuration(std::string_view text);

// The text form: "0s" for zero; below one second a number with unit "ns",
// "µs" or "ms" ("1.5µs", "500ms"); otherwise hours, minutes and seconds with
// the seconds' fraction ("1h0m0s", "1m30s", "1.5s"). Negative spans lead
// with "-".
std::string FormatDuration(Duration d);

// a + b, or the nearest limit of the nanosecond range when the sum is outside it.
Duration SaturatingAdd(Duration a, Duration b);

// Whole seconds plus the remaining nanoseconds divided by 1e9.
double Seconds(Duration d);

}  // namespace platform
