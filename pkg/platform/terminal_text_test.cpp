#include "pkg/platform/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(TerminalSafeTest, EscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Ordinary text, UTF-8 and backslashes are copied unchanged.
      {"", ""},
      {"leader=ops@192.0.2.11 (lagging) \\x1b", "leader=ops@192.0.2.11 (lagging) \\x1b"},
      {"h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xc2\xa0\xc2\xa9",
       "h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xc2\xa0\xc2\xa9"},
      // C0 (line feed and tab included) and DEL.
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"one\ntwo\tthree\r", "one\\x0atwo\\x09three\\x0d"},
      {"\x1f\x7f", "\\x1f\\x7f"},
      {"\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},
      // C1 as UTF-8, first and last.
      {"\xc2\x80|\xc2\x9b"
       "31m|\xc2\x9f",
       "\\u0080|\\u009b31m|\\u009f"},
      // Bidirectional embeddings, overrides and isolates, and their neighbours.
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u202e\\u2066\\u2069"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // Bytes that start no valid sequence: lone C1 bytes, cut and overlong forms.
      {"\x9b"
       "31m",
       "\\x9b31m"},
      {"x\xff\xfe", "x\\xff\\xfe"},
      {"cut\xe2\x80", "cut\\xe2\\x80"},
      {"\xc0\x9b", "\\xc0\\x9b"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalSafe(c.in), c.out) << c.out;
  }
}

TEST(TerminalSafeTest, ControlSetBoundaries) {
  const char32_t controls[] = {0, 0x1F, 0x7F, 0x80, 0x9F, 0x202A, 0x202E, 0x2066, 0x2069};
  const char32_t others[] = {0x20, 0x7E, 0xA0, 0x2029, 0x202F, 0x2065, 0x206A, 0xFFFD};
  for (char32_t r : controls)
    EXPECT_TRUE(IsTerminalControl(r)) << std::hex << static_cast<unsigned>(r);
  for (char32_t r : others)
    EXPECT_FALSE(IsTerminalControl(r)) << std::hex << static_cast<unsigned>(r);
}

}  // namespace
}  // namespace platform
