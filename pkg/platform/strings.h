#pragma once
// Byte-string helpers shared by the parsers and escapers: splitting at a
// separator, decimal numbers (that saturate instead of failing when they are
// too large, or that must fit), and fixed-width hex digits.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The pieces of `text` between the occurrences of `sep` (which must not be
// empty), at most `max` of them: the last piece holds the rest, separators
// included. Empty pieces are kept; "" gives one empty piece.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep,
                                    std::size_t max = std::numeric_limits<std::size_t>::max());

// Decimal digits only: their value, or the largest uint64 when it is larger.
// nullopt for empty text or any other byte (signs and spaces included).
std::optional<std::uint64_t> ParseUintSaturating(std::string_view text);

// An optional "+" or "-" and decimal digits: the value, or the nearest
// int64 limit when it is outside the range. nullopt for anything else.
std::optional<std::int64_t> ParseIntSaturating(std::string_view text);

// Decimal digits with white space around them allowed: their value;
// nullopt for anything else, a negative value or one past int64.
std::optional<std::int64_t> ParseNonNegative(std::string_view text);

// Appends the low `digits` hex digits of `value`, lower case, zero padded.
void AppendHex(std::string& out, std::uint32_t value, int digits);

}  // namespace platform
