#pragma once
// Shared by the fuzz targets: FUZZ_CHECK, which reports a broken property
// and aborts so that libFuzzer records the input, and the UTF-8 helpers the
// properties are stated in. An exception escaping a target also aborts
// (std::terminate), which libFuzzer reports as a crash.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/platform/unicode.h"

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace fuzz {

using platform::ValidUTF8;

// `text` with every byte that starts no valid sequence replaced by U+FFFD.
inline std::string Repaired(std::string_view text) { return platform::ToValidUTF8(text); }

// Calls fn(rune) for every rune of valid UTF-8 `text`.
template <typename Fn>
void ForEachRune(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const platform::DecodedRune d = platform::DecodeRune(text);
    fn(d.rune);
    text.remove_prefix(d.width);
  }
}

}  // namespace fuzz
