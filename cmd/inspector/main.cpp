// Entry point of `inspector`: registers the checkers, then hands every
// argument after the program's name to the inspect command.

#include <string>
#include <vector>

#include "pkg/cli/inspect_command.h"
#include "pkg/inspector/checks/node.h"
#include "pkg/inspector/checks/rqlite.h"

int main(int argc, char** argv) {
  checks::RegisterRQLite();
  checks::RegisterNodeCheckers();
  cli::HandleInspectCommand(std::vector<std::string>(argv + 1, argv + argc));
  return cli::kExitOK;
}
