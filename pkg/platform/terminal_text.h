#pragma once
// Text from nodes made safe to show on a terminal: every character that a
// terminal would act on instead of showing (controls, bidirectional
// overrides) becomes a visible escape, so no answer can move the cursor,
// forge report lines, set the clipboard or reorder what follows.

#include <string>
#include <string_view>

namespace platform {

// True for C0 controls (U+0000-U+001F, tab and line feed included), DEL,
// C1 controls (U+0080-U+009F), the bidirectional embeddings and overrides
// U+202A-U+202E and the isolates U+2066-U+2069.
bool IsTerminalControl(char32_t r);

// Appends `text` to `out` with every IsTerminalControl rune escaped, C0 and
// DEL as "\xNN" and the others as "\uNNNN" (lower-case hex), and every byte
// that does not start a valid UTF-8 sequence as "\xNN": a terminal in an
// 8-bit mode would read a lone 0x9B as a control sequence. Everything else,
// valid UTF-8 and backslashes included, is copied unchanged.
void AppendTerminalSafe(std::string& out, std::string_view text);

std::string TerminalSafe(std::string_view text);

}  // namespace platform
