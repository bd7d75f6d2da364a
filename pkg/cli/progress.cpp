#include "pkg/cli/progress.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ios>
#include <iterator>

#include "pkg/platform/terminal_text.h"
#include "pkg/platform/unicode.h"

namespace cli {
namespace {

// Back to the start of the line and clear it.
constexpr std::string_view kClearLine = "\r\x1b[K";

// `text` cut to at most `max` characters (runes), never inside one.
std::string cut(const std::string& text, std::size_t max) {
  std::size_t at = 0;
  std::size_t runes = 0;
  while (at < text.size() && runes < max) {
    at += platform::DecodeRune(std::string_view(text).substr(at)).width;
    ++runes;
  }
  return text.substr(0, at);
}

// Writes to the terminal, ignoring failure: the progress line must never
// change how the run ends.
void put(std::ostream& err, std::string_view text) {
  try {
    err.write(text.data(), static_cast<std::streamsize>(text.size()));
    err.flush();
  } catch (const std::ios_base::failure&) {
  }
}

// progressText for `waiting` nodes not yet done, of which `first` holds the
// first ones in inventory order (at least kProgressNamesShown when there are
// that many), so a redraw need not copy every waiting name.
std::string lineText(std::size_t done, std::size_t total, std::chrono::nanoseconds elapsed,
                     const std::vector<std::string>& first, std::size_t waiting,
                     std::size_t columns) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  std::string text = fmt::format("Collecting: {}/{} nodes done, {}s", done, total, secs);
  if (elapsed >= kProgressNamesAfter && waiting > 0) {
    const std::size_t shown = std::min({waiting, first.size(), kProgressNamesShown});
    std::vector<std::string> names;
    for (std::size_t i = 0; i < shown; ++i) names.push_back(platform::TerminalSafe(first[i]));
    fmt::format_to(std::back_inserter(text), ", waiting for {}", fmt::join(names, ", "));
    if (waiting > shown) fmt::format_to(std::back_inserter(text), " and {} more", waiting - shown);
  }
  if (columns == 0) columns = 80;
  return cut(text, columns > 1 ? columns - 1 : 1);
}

}  // namespace

std::string progressText(std::size_t done, std::size_t total, std::chrono::nanoseconds elapsed,
                         const std::vector<std::string>& waiting, std::size_t columns) {
  return lineText(done, total, elapsed, waiting, waiting.size(), columns);
}

ProgressLine::ProgressLine(std::ostream& err, const std::vector<inspector::Node>& nodes,
                           std::size_t columns)
    : err_(err), columns_(columns), start_(std::chrono::steady_clock::now()) {
  for (const inspector::Node& n : nodes) names_.push_back(n.Name());
  done_.assign(names_.size(), false);
  draw();
}

ProgressLine::~ProgressLine() { Stop(); }

void ProgressLine::NodeDone(const inspector::Node& node) {
  const std::string name = node.Name();
  // The first entry of that name not yet done: a node listed twice counts twice.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!done_[i] && names_[i] == name) {
      done_[i] = true;
      ++done_count_;
      break;
    }
  }
}

void ProgressLine::Tick() {
  if (!stop_) draw();
}

void ProgressLine::Stop() {
  if (stop_) return;
  stop_ = true;
  put(err_, kClearLine);
}

void ProgressLine::draw() {
  // Every node done: the line is about to be erased, never shown complete.
  if (!names_.empty() && done_count_ == names_.size()) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start_);
  // Only the names the line can show, and only once it shows names.
  std::vector<std::string> first;
  for (std::size_t i = 0;
       i < names_.size() && first.size() < kProgressNamesShown && elapsed >= kProgressNamesAfter;
       ++i) {
    if (!done_[i]) first.push_back(names_[i]);
  }
  const std::string text =
      lineText(done_count_, names_.size(), elapsed, first, names_.size() - done_count_, columns_);
  if (text == shown_) return;
  shown_ = text;
  put(err_, std::string(kClearLine) + text);
}

}  // namespace cli
