// Splitting one call's answer into its commands' results, over arbitrary
// output. The first byte chooses the number of commands (1-8), the second
// how the call ended (exit status, deadline, output limit); the rest is its
// standard output, the token fixed so that markers can be found.
// What must hold: one result per command; exit codes are a status (0-255)
// or -1; a result without an error has exit code 0; every output is trimmed
// and part of what the call printed; standard error is the call's; a cut
// result is an error, and one not run is cut. The output taken as a command
// comes back whole from the batch's remote command.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pkg/inspector/ssh/ssh.h"
#include "pkg/platform/process.h"
#include "pkg/platform/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::size_t count = 1 + data[0] % 8;
  const std::uint8_t how = data[1];
  platform::ProcessResult run;
  run.out = std::string(reinterpret_cast<const char*>(data + 2), size - 2);
  run.err = " ssh said\n";
  run.deadline_exceeded = (how & 1) != 0;
  run.output_exceeded = !run.deadline_exceeded && (how & 2) != 0;
  if (run.deadline_exceeded || run.output_exceeded) {
    run.end = platform::ProcessEnd::kSignaled;
    run.term_signal = 9;
    run.error = run.deadline_exceeded ? "deadline exceeded" : "output exceeds 16 MiB";
  } else {
    run.end = platform::ProcessEnd::kExited;
    run.exit_status = (how >> 2) % 4 == 0 ? 0 : how;
    if (run.exit_status != 0) run.error = "exit status " + std::to_string(run.exit_status);
  }

  const std::vector<inspector::SSHResult> results =
      inspector::SplitBatch(run, token, count, std::chrono::nanoseconds(7));
  FUZZ_CHECK(results.size() == count);
  for (const inspector::SSHResult& r : results) {
    FUZZ_CHECK(r.ExitCode >= -1 && r.ExitCode <= 255);
    FUZZ_CHECK(r.Err.has_value() || r.ExitCode == 0);
    FUZZ_CHECK(platform::TrimSpace(r.Stdout) == r.Stdout);
    FUZZ_CHECK(run.out.find(r.Stdout) != std::string::npos);
    FUZZ_CHECK(r.Stderr.empty() || r.Stderr == "ssh said");
    FUZZ_CHECK(r.Duration == std::chrono::nanoseconds(7));
    FUZZ_CHECK(r.Cut == inspector::AnswerCut::kNone || r.Err.has_value());
    FUZZ_CHECK(!r.NotRun || r.Cut != inspector::AnswerCut::kNone);
  }
  FUZZ_CHECK(inspector::BatchScriptOf(inspector::BatchCommand({run.out}, token)) ==
             inspector::BatchScript({run.out}, token));
  return 0;
}
