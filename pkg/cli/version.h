#pragma once
// The program's version (from the build's one project version) and the
// source revision it was built from. Both are defined in a source file that
// the build writes (cmake/Version.cmake); link inspector_version.

#include <string>

namespace cli {

extern const char* const kVersion;   // "0.1.0"
extern const char* const kRevision;  // "v0.1.0-3-g1a2b3c4", "1a2b3c4-dirty"; "" when unknown

// What --version prints: "inspector 0.1.0 (revision 1a2b3c4)\n", or
// "inspector 0.1.0\n" when the revision is unknown.
std::string VersionLine();

}  // namespace cli
