#include "pkg/platform/quote.h"

#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"

namespace platform {
namespace {

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  AppendHex(out, b, 2);
}

// The short escape for a control character, or 0 when it has none.
char shortEscape(char32_t r) {
  switch (r) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

void appendRune(std::string& out, char32_t r, std::string_view encoded) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
  } else if (IsPrint(r)) {
    out += encoded;
  } else if (char e = shortEscape(r); e != 0) {
    out += '\\';
    out += e;
  } else if (r < 0x20 || r == 0x7F) {
    appendByteEscape(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    if (d.rune == kRuneError && d.width == 1) {
      appendByteEscape(out, static_cast<unsigned char>(text[0]));
    } else {
      appendRune(out, d.rune, text.substr(0, d.width));
    }
    text.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

}  // namespace platform
