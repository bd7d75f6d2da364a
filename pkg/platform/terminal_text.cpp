#include "pkg/platform/terminal_text.h"

#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"

namespace platform {
namespace {

void appendEscape(std::string& out, std::string_view prefix, char32_t value, int digits) {
  out += prefix;
  AppendHex(out, value, digits);
}

}  // namespace

bool IsTerminalControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

void AppendTerminalSafe(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    if (b >= 0x20 && b < 0x7F) {  // the common case: printable ASCII
      out += static_cast<char>(b);
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(text);
    if (b < 0x80 || (d.rune == kRuneError && d.width == 1)) {
      appendEscape(out, "\\x", b, 2);
    } else if (IsTerminalControl(d.rune)) {
      appendEscape(out, "\\u", d.rune, 4);
    } else {
      out.append(text.substr(0, d.width));
    }
    text.remove_prefix(d.width);
  }
}

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendTerminalSafe(out, text);
  return out;
}

}  // namespace platform
