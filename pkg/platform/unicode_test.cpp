#include "pkg/platform/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    std::string input;
    char32_t rune;
    std::size_t width;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9z", 0xE9, 2},  // é, followed by more text
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},  // last before the surrogates
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // an encoded U+FFFD is valid
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Invalid: each consumes a single byte.
      {"\x80", kRuneError, 1},  // lone continuation
      {"\xbf\x80", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xc1\xbf", kRuneError, 1},          // overlong 0x7F
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong 0x7FF
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong 0xFFFF
      {"\xed\xa0\x80", kRuneError, 1},      // U+D800
      {"\xed\xbf\xbf", kRuneError, 1},      // U+DFFF
      {"\xf4\x90\x80\x80", kRuneError, 1},  // U+110000
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
      {"\xc3", kRuneError, 1},  // truncated
      {"\xe2\x82", kRuneError, 1},
      {"\xf0\x9f\x98", kRuneError, 1},
      {"\xc3(", kRuneError, 1},  // bad continuation
      {"\xe2(\xa1", kRuneError, 1},
      {"\xf0\x9f(\x80", kRuneError, 1},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.input);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.input);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.input);
  }
}

TEST(IsSpaceTest, ExactlyTheWhiteSpaceSet) {
  const char32_t spaces[] = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',    0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r : spaces) EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);

  const char32_t others[] = {0,      0x08,   0x0E,   0x1C,   'a',       0x7F,
                             0x84,   0x86,   0x180E, 0x1FFF, 0x200B,    0x2027,
                             0x202A, 0x2060, 0xFEFF, 0x3001, kRuneError};
  for (char32_t r : others) EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
}

TEST(IsPrintTest, GraphicCategoriesAndAsciiSpaceOnly) {
  struct Case {
    char32_t rune;
    bool printable;
  };
  const Case cases[] = {
      {' ', true},     {'!', true},      {'~', true},       {'a', true},       {0xA1, true},
      {0xE9, true},    {0x0301, true},  // combining acute (Mn)
      {0x0903, true},                   // Devanagari visarga (Mc)
      {0x00B2, true},  {0x2164, true},  // numbers No, Nl
      {0x20AC, true},  {0x4E2D, true},   {0x1F600, true},   {0xFFFD, true},    {0x10FFFD, false},
      {0, false},      {'\n', false},    {0x7F, false},     {0x85, false},     {0x9F, false},
      {0xA0, false},   {0xAD, false},  // soft hyphen (Cf)
      {0x2000, false}, {0x200B, false},  {0x2028, false},   {0x3000, false},   {0xFEFF, false},
      {0xE000, false}, {0xF8FF, false},  {0xF0000, false},  {0xD800, false},   {0x0378, false},
      {0xFFFF, false}, {0xE0001, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrint(c.rune), c.printable) << std::hex << static_cast<unsigned>(c.rune);
  }
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\n{\"x\": 1}\n\n", "{\"x\": 1}"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                              // U+00A0 ... U+3000
      {"\xe2\x80\xa8x\xc2\x85", "x"},                              // U+2028 ... U+0085
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not space
      {" \xff ", "\xff"},                                          // invalid bytes are kept
      {" \x85 ", "\x85"},                                          // a bare 0x85 byte is not U+0085
      {" x\xa0", "x\xa0"},
      {"x\xe3\x80", "x\xe3\x80"},  // truncated sequence at the end
      {"\xe3\x80\x80\xe3\x80\x80", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.input), c.want) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace platform
