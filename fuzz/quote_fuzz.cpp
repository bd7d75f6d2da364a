// Quoting: the quoted form is valid UTF-8 made of printable runes only, and
// reading its escapes back gives the original bytes exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pkg/platform/quote.h"

namespace {

std::optional<char32_t> hexValue(std::string_view digits) {
  char32_t v = 0;
  for (char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<char32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;  // the writer uses lower-case hex only
    }
  }
  return v;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The bytes a quoted text stands for; nullopt when it is malformed.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    if (q[0] == '"') return std::nullopt;  // a bare quote inside
    if (q[0] != '\\') {
      const std::size_t w = platform::DecodeRune(q).width;
      out.append(q.substr(0, w));
      q.remove_prefix(w);
      continue;
    }
    if (q.size() < 2) return std::nullopt;
    const char e = q[1];
    q.remove_prefix(2);
    std::size_t digits = 0;
    switch (e) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (q.size() < digits) return std::nullopt;
    const std::optional<char32_t> v = hexValue(q.substr(0, digits));
    if (!v) return std::nullopt;
    q.remove_prefix(digits);
    if (e == 'x') {
      out += static_cast<char>(*v);  // a raw byte
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      appendUTF8(out, *v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = platform::Quote(text);

  FUZZ_CHECK(fuzz::ValidUTF8(quoted));
  fuzz::ForEachRune(quoted, [](char32_t r) { FUZZ_CHECK(platform::IsPrint(r)); });
  const std::optional<std::string> back = unquote(quoted);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == text);
  return 0;
}
