// Durations: any text that parses prints back to a text that parses to the
// same value; any 64-bit nanosecond count prints to a text that parses back
// to it; a refused text is named in the error.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const platform::Result<platform::Duration> parsed = platform::ParseDuration(text);
  if (parsed.OK()) {
    const std::string printed = platform::FormatDuration(parsed.value());
    const platform::Result<platform::Duration> again = platform::ParseDuration(printed);
    FUZZ_CHECK(again.OK());
    FUZZ_CHECK(again.value() == parsed.value());
  } else {
    FUZZ_CHECK(parsed.error().message == "invalid duration " + platform::Quote(text));
  }

  if (size >= sizeof(std::int64_t)) {
    std::int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    const platform::Duration d(ns);
    const platform::Result<platform::Duration> back =
        platform::ParseDuration(platform::FormatDuration(d));
    FUZZ_CHECK(back.OK());
    FUZZ_CHECK(back.value() == d);
  }
  return 0;
}
