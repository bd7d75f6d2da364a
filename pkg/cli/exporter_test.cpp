// A scrape's deadline from the scraper's timeout header.

#include "pkg/cli/exporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace cli {
namespace {

using namespace std::chrono_literals;

TEST(Exporter, ScrapeTimeoutIsTheHeadersLessHalfASecondCappedByTimeout) {
  struct Case {
    std::string header;
    platform::Duration want;
  };
  // "0.2" gives -0.3 s, clamped to zero; "-1" is refused before the subtraction, so it yields the
  // full 30 s, as does "nan", which from_chars parses but the range test rejects.
  const Case cases[] = {
      {"", 30s},  {"10", 9500ms}, {"3.5", 3s}, {"0.2", 0s},  {"120", 30s},
      {"x", 30s}, {"-1", 30s},    {"5s", 30s}, {"nan", 30s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScrapeTimeout(c.header, 30s), c.want) << '"' << c.header << '"';
  }
}

}  // namespace
}  // namespace cli
