#pragma once
// Internal to the reports: writes a finished report to its stream.

#include <ios>
#include <ostream>
#include <string>

namespace inspector {

// Write errors are ignored, also on streams set to throw: a report that
// cannot be written changes nothing in the run.
inline void writeReport(std::ostream& out, const std::string& text) {
  try {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (const std::ios_base::failure&) {
  }
}

}  // namespace inspector
