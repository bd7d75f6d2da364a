#pragma once
// --raw: what every node's probes printed, instead of the report. A
// RawAnswers keeps the answers while the nodes are probed (its Hook is the
// collector's on_answer, safe from many threads at once); RenderRaw gives
// the text to print once collection is over: per probe, the nodes that
// answered alike in one group, then the nodes whose login failed with
// ssh's words. Node text appears only through platform::TerminalSafe.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/collector/records.h"
#include "pkg/inspector/config/config.h"

namespace cli {

// What a group's header calls the random token of a node's one call, which
// appears in the RQLite probe's separators: nodes' answers differ in
// nothing else.
inline constexpr std::string_view kRawToken = "TOKEN";

class RawAnswers {
 public:
  // One probe's answer as kept.
  struct Answer {
    std::string probe;
    std::string text;  // standard output, the token written as kRawToken
    std::int64_t exit_code = 0;
    std::string stderr_text;  // the call's standard error
  };

  // The collector's on_answer, keeping each answer of this object's; the
  // object must outlive the collection.
  inspector::AnswerHook Hook();

 private:
  friend std::string RenderRaw(const RawAnswers& answers, const std::vector<inspector::Node>& nodes,
                               const inspector::ClusterData& data);
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<Answer>> by_host_;  // in probe order
};

// The text of --raw, nodes in inventory order (each host once). For each
// probe, in the order the probes run, a header line per group of nodes
// whose answers are alike, "== olric (2 nodes): u@h1, u@h2", with ", exit
// status 3" after the probe's name when the answer ended so, or the cause
// when it did not complete ("== wireguard, WireGuard probe did not answer
// within the deadline: u@h3"), then the answer's lines, each indented by
// two blanks so that no answer can forge a header (an empty line stays
// empty). Last, a group per alike login failure, "== login failed: u@h2",
// with the failed call's standard error (ssh's or sshpass's words), or the
// reason when there was none.
std::string RenderRaw(const RawAnswers& answers, const std::vector<inspector::Node>& nodes,
                      const inspector::ClusterData& data);

// Whether every node of `nodes` answered: none not reached, none with a
// probe that did not complete or a call that failed to connect.
bool EveryNodeAnswered(const std::vector<inspector::Node>& nodes,
                       const inspector::ClusterData& data);

}  // namespace cli
