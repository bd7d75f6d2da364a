#pragma once
// UTF-8 helpers: rune decoding, validation and repair, Unicode white space
// and printability, and trimming of white space at both ends of a byte string.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;      // kRuneError for an invalid or truncated sequence
  std::size_t width;  // bytes consumed: 1 to 4 (1 for an invalid byte)
};

// Decodes the rune that starts `text` (which must not be empty). Overlong
// forms, surrogates and values above U+10FFFF are invalid: kRuneError, width 1.
DecodedRune DecodeRune(std::string_view text);

// True when every byte of `text` belongs to a valid UTF-8 sequence.
bool ValidUTF8(std::string_view text);

// `text` with every byte that does not start a valid sequence replaced by
// U+FFFD (one replacement per byte).
std::string ToValidUTF8(std::string_view text);

// The Unicode White_Space set: \t \n \v \f \r, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// True for letters, marks, numbers, punctuation, symbols and U+0020; false
// for other spaces, controls, format characters, unassigned and private use.
bool IsPrint(char32_t r);

// `text` without leading and trailing white space (IsSpace); invalid bytes
// are not white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace platform
