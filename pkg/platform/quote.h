#pragma once
// Double-quoted, backslash-escaped rendering of a byte string, as used for
// %q in every message of the tool.

#include <string>
#include <string_view>

namespace platform {

// Wraps `text` in double quotes. Escapes \" and \\; \a \b \f \n \r \t \v for
// those controls; other bytes below 0x20 and 0x7F as \xNN; printable runes
// (IsPrint) stay as they are; other valid runes as \uNNNN or \UNNNNNNNN;
// bytes that are not valid UTF-8 as \xNN. Hex digits are lower case.
std::string Quote(std::string_view text);

}  // namespace platform
