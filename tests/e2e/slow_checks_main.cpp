// The tool with one more checker, for the stop test: besides the tool's
// own checkers it registers one under "slow" that creates the file named
// by INSPECTOR_TEST_JUDGING (so that the test knows the checks are under
// way) and then takes 30 s, as the checks of a very large input would.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cli/inspect_command.h"
#include "pkg/inspector/checker/checker.h"
#include "pkg/inspector/checks/node.h"
#include "pkg/inspector/checks/rqlite.h"

int main(int argc, char** argv) {
  checks::RegisterRQLite();
  checks::RegisterNodeCheckers();
  inspector::RegisterChecker(
      {{"slow"}, [](const inspector::ClusterData&, const inspector::Expectations&) {
         if (const char* path = std::getenv("INSPECTOR_TEST_JUDGING")) {
           const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
           if (fd >= 0) ::close(fd);
         }
         std::this_thread::sleep_for(std::chrono::seconds(30));
         return std::vector<inspector::CheckResult>{inspector::Pass(
             "slow.done", "Slow check done", "slow", "", "judged", inspector::Severity::Low)};
       }});
  cli::HandleInspectCommand(std::vector<std::string>(argv + 1, argv + argc));
  return cli::kExitOK;
}
