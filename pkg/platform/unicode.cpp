#include "pkg/platform/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace platform {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;  // inclusive
};

// Letters, marks, numbers, punctuation and symbols.
constexpr RuneRange kGraphicRanges[] = {
#include "pkg/platform/unicode_tables.inc"
};

bool inGraphicRanges(char32_t r) {
  // First range whose upper end is at or above r; r is inside it or in a gap.
  const auto* it =
      std::lower_bound(std::begin(kGraphicRanges), std::end(kGraphicRanges), r,
                       [](const RuneRange& range, char32_t v) { return range.hi < v; });
  return it != std::end(kGraphicRanges) && it->lo <= r;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr DecodedRune kInvalid{kRuneError, 1};

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return kInvalid;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};

  // Lead byte → sequence width, its payload bits and the smallest value
  // allowed for that width (anything below is an overlong form). C0, C1 and
  // F5..FF never start a valid sequence.
  std::size_t width;
  char32_t rune;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return kInvalid;
  }
  if (text.size() < width) return kInvalid;
  for (std::size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!isContinuation(b)) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, width};
}

bool ValidUTF8(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    if (d.rune == kRuneError && d.width == 1) return false;
    text.remove_prefix(d.width);
  }
  return true;
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    if (d.rune == kRuneError && d.width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(0, d.width));
    }
    text.remove_prefix(d.width);
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) { return r == ' ' || inGraphicRanges(r); }

std::string_view TrimSpace(std::string_view text) {
  // ASCII white space first: most text is indented ASCII and then needs no
  // decoding at all.
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  if (text.empty() || ((text.front() & 0x80) == 0 && (text.back() & 0x80) == 0)) return text;
  // Leading: decode forwards.
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    if (d.width == 1 && d.rune == kRuneError) break;  // invalid byte
    if (!IsSpace(d.rune)) break;
    text.remove_prefix(d.width);
  }
  // Trailing: find the start of the last rune by backing over continuation
  // bytes (at most three), then check that it decodes to exactly the tail.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           isContinuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const DecodedRune d = DecodeRune(text.substr(start));
    if (start + d.width != text.size() || d.rune == kRuneError || !IsSpace(d.rune)) break;
    text.remove_suffix(d.width);
  }
  return text;
}

}  // namespace platform
