#include "pkg/platform/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"devnet", R"("devnet")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"'~ ", R"("'~ ")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},                  // é kept as UTF-8
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // an encoded U+FFFD is kept
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate: byte by byte
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"x\xe2\x82(", R"("x\xe2\x82(")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.input), c.want) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace platform
