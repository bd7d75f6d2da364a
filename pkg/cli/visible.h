#pragma once
// Text that may come from a node (ssh's messages, inventory names) made safe
// to write to a terminal: every control character becomes a visible escape,
// so no such text can move the cursor or forge lines of its own.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/platform/unicode.h"

namespace cli {

// C0 controls and DEL as "\xNN", C1 controls as "\uNNNN", bytes that start
// no valid UTF-8 sequence as "\xNN"; everything else unchanged.
inline std::string visible(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const platform::DecodedRune d = platform::DecodeRune(text.substr(i));
    if (d.rune == platform::kRuneError && d.width == 1) {
      out += fmt::format("\\x{:02x}", c);
    } else if (d.rune >= 0x80 && d.rune <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
    } else {
      out.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

}  // namespace cli
