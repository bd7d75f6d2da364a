// Records of --save as --since and --from read them: any text is read
// without a crash, or refused with one line; a record read keeps the bounds
// of collection (standard output, standard error, calls per node, one
// node of answers per node inspected) and renders to a record that reads
// back to the same answers; merging it replays every node's answers
// through the probes without a crash.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pkg/inspector/history/history.h"
#include "pkg/platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::Result<history::Record> read = history::ParseRecord(text);
  if (!read.OK()) {
    FUZZ_CHECK(!read.error().message.empty());
    FUZZ_CHECK(read.error().message.find('\n') == std::string::npos);
    return 0;
  }
  const history::Record& run = read.value();
  if (run.Version < 2) return 0;
  FUZZ_CHECK(run.Answers.size() == run.Inspected.size());
  FUZZ_CHECK(run.Inspected.size() <= run.EnvironmentNodes);
  for (const history::RecordedNode& n : run.Answers) {
    FUZZ_CHECK(!n.Host.empty() && n.Host.find('@') == std::string::npos);
    FUZZ_CHECK(n.Answers.Results.size() <= 6 && n.Probes.size() == n.Answers.Results.size());
    for (const inspector::SSHResult& r : n.Answers.Results) {
      FUZZ_CHECK(r.Stdout.size() <= platform::kMaxOutputBytes);
      FUZZ_CHECK(r.Stderr.size() <= platform::kMaxErrorBytes);
      FUZZ_CHECK(r.ExitCode >= -1 && r.ExitCode <= 255);
    }
  }

  const platform::Result<history::Record> again = history::ParseRecord(history::RenderRecord(run));
  FUZZ_CHECK(again.OK());
  FUZZ_CHECK(again.value().Answers.size() == run.Answers.size());
  for (std::size_t i = 0; i < run.Answers.size(); ++i) {
    const inspector::NodeAnswers& a = run.Answers[i].Answers;
    const inspector::NodeAnswers& b = again.value().Answers[i].Answers;
    FUZZ_CHECK(a.Results.size() == b.Results.size() && a.Token == b.Token);
    for (std::size_t j = 0; j < a.Results.size(); ++j) {
      FUZZ_CHECK(a.Results[j].Stdout == b.Results[j].Stdout);
      FUZZ_CHECK(a.Results[j].Stderr == b.Results[j].Stderr);
      FUZZ_CHECK(a.Results[j].Err.has_value() == b.Results[j].Err.has_value());
    }
  }

  // The replay runs every probe's parser over the record's answers.
  const platform::Result<history::Merged> merged = history::MergeRecords({{"f", run}}, false);
  if (!merged.OK()) FUZZ_CHECK(merged.error().message.starts_with("f"));
  return 0;
}
